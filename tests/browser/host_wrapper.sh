#!/bin/sh
# The browser starts this as its native-messaging host. The harness copies it into the test's
# own folder beside a host.env that names the Wine runner, the host executable, the pipe name
# and where each start is recorded: its arguments as the browser gave them, and the host's
# standard error. The file name is the process id, which exec keeps for the host itself.
here=$(dirname "$0")
. "$here/host.env"
export TARNWICK_IPC_DIR
printf '%s\0' "$@" >"$LAUNCH_DIR/$$.args"
exec "$WINE_RUN" "$NMH_EXE" "$@" 2>"$LAUNCH_DIR/$$.err"
