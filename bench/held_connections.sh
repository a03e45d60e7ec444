#!/bin/sh
# Memory of held connections: N (default 10000) connections through the proxy,
# each between two requests (see held_connections.py), in a private network
# namespace as root. The origin is nginx serving a 1 KiB file on 127.0.0.1:18080.
#
#   bench/held_connections.sh [KELMOR_BINARY] [N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
n=${2:-10000}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
if [ -z "${KELMOR_BENCH_INNER:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin" "$n"
fi
ulimit -n "$(ulimit -Hn)"
home=$(mktemp -d /tmp/kelmor-held-XXXXXX)
mkdir -p "$home/skin"
# A cap above N (the default, 4096, would answer the rest 503), and answered
# connections kept past the time all N take to be answered.
printf 'srv_mode=0\nmax_connections=15000\ntimeout_idle=600\n' > "$home/skin/kelmor.ini"
. "$(dirname "$0")/nginx_origin.sh"
write_nginx_origin "$home"
nginx -e "$home/nginx/error.log" -c "$home/nginx/nginx.conf" & origin=$!
(cd "$home" && exec "$bin" 2>"$home/stderr.log") & proxy=$!
trap 'kill $proxy $origin 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT INT TERM
for _ in $(seq 100); do
  curl -s -o /dev/null -x 127.0.0.1:1121 http://127.0.0.1:18080/1k.bin && break
  sleep 0.1
done
python3 "$here/held_connections.py" "$proxy" "$n" 18080 || { echo "proxy stderr:"; tail -5 "$home/stderr.log"; exit 1; }
