#!/usr/bin/env python3
"""The host that the manifest table's rows name for the Linux browsers: it answers each message
with the name of its own file, so that the test sees which row's manifest the browser read.
Each row gets a copy of its own, whose first line names the test's Python."""
import json
import os
import struct
import sys


def main():
    name = os.path.basename(sys.argv[0])
    while len(header := sys.stdin.buffer.read(4)) == 4:
        sys.stdin.buffer.read(struct.unpack("=I", header)[0])
        reply = json.dumps({"host": name}).encode()
        sys.stdout.buffer.write(struct.pack("=I", len(reply)) + reply)
        sys.stdout.buffer.flush()


if __name__ == "__main__":
    main()
