#!/bin/sh
# The peer comparison of ../shared/bench/peers.sh with Kelmor as the extra
# proxy, all inside a private network namespace of its own (so port 1121 and
# the peers' ports are free whatever else runs on the machine).
#
#   bench/peers_kelmor.sh [KELMOR_BINARY] [peers.sh options...]
#
# KELMOR_BINARY defaults to build-rel/kelmor (a Release build). PEERS_SH names
# peers.sh (default ../shared/bench/peers.sh beside the repository, then
# /work/shared/bench/peers.sh); PEERS_WORK its scratch folder (default
# /tmp/kelmor-peers). Kelmor runs in a scratch home with the shipped skin;
# its stderr goes to $PEERS_WORK/kelmor-stderr.log. Needs root.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
[ $# -gt 0 ] && shift
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
peers=${PEERS_SH:-}
if [ -z "$peers" ]; then
  for p in "$here/../../shared/bench/peers.sh" /work/shared/bench/peers.sh; do
    [ -x "$p" ] && { peers=$p; break; }
  done
fi
[ -n "$peers" ] || { echo "peers.sh not found; set PEERS_SH" >&2; exit 1; }
export PEERS_WORK=${PEERS_WORK:-/tmp/kelmor-peers}

if [ -z "${KELMOR_BENCH_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin" "$@"
fi

[ -x "$bin" ] || { echo "no kelmor binary at $bin" >&2; exit 1; }
mkdir -p "$PEERS_WORK"
home=$(mktemp -d /tmp/kelmor-peers-home-XXXXXX)
cp -r "$here/../skin" "$home/skin"
(cd "$home" && exec "$bin" 2>"$PEERS_WORK/kelmor-stderr.log") & proxy=$!
trap 'kill $proxy 2>/dev/null; wait $proxy 2>/dev/null; rm -rf "$home"' EXIT INT TERM
for _ in $(seq 100); do
  ss -Hltn 'sport = :1121' | grep -q . && break
  sleep 0.1
done
"$peers" --extra kelmor=127.0.0.1:1121 "$@"
echo "kelmor stderr lines: $(wc -l < "$PEERS_WORK/kelmor-stderr.log")"
