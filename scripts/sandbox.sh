#!/usr/bin/env bash
# Runs a command in private user, network and mount namespaces: only a loopback network,
# the update server's name and the test names resolving to 127.0.0.1, and qemu-i386
# registered for 32-bit programs when it is there. Nothing outside the sandbox changes.
#   sandbox.sh [--server HOST] COMMAND [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
server=updates.almerit.de
if [ "${1:-}" = --server ]; then server=$2; shift 2; fi

if [ -z "${VELMORA_IN_SANDBOX:-}" ]; then
  exec unshare --user --map-root-user --net --mount --propagation private --fork \
    env VELMORA_IN_SANDBOX=1 "$0" --server "$server" "$@"
fi

ip link set lo up
hosts=$(mktemp)
cat /etc/hosts > "$hosts"
{
  printf '127.0.0.1 %s\n' "${server%%:*}"
  grep -v '^#' "$top/tools/sandbox-hosts.txt" | sed '/^$/d; s/^/127.0.0.1 /'
} >> "$hosts"
mount --bind "$hosts" /etc/hosts

qemu="$top/build/tools/qemu-i386"
if [ -x "$qemu" ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf ':qemu-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" > /proc/sys/fs/binfmt_misc/register
fi
exec "$@"
