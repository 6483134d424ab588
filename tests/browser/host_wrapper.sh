#!/bin/sh
# The browser starts this as its native-messaging host. The harness copies it into the test's
# own folder beside a host.env that names the Wine runner, the host executable, the pipe name
# and where each start is recorded, under this shell's process id: the arguments as the browser
# gave them, the host's process id and standard error, and its exit status once it has ended by
# itself. A browser that kills this shell leaves no status, which is how the harness tells.
here=$(dirname "$0")
. "$here/host.env"
export TARNWICK_IPC_DIR
record="$LAUNCH_DIR/$$"
printf '%s\0' "$@" >"$record.args"
# A command in the background reads /dev/null unless its input comes from another descriptor.
exec 3<&0
"$WINE_RUN" "$NMH_EXE" "$@" <&3 3<&- 2>"$record.err" &
host=$!
exec 3<&-
echo "$host" >"$record.pid"
wait "$host"
echo "$?" >"$record.status"
