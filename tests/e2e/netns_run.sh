#!/bin/sh
# Runs a test program in a network namespace of its own with loopback up, so the
# proxy's fixed port 1121 is free for it whatever else runs on the machine.
# Where namespaces cannot be made (not root, no unshare), runs it as it is.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
   unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
