#!/bin/sh
# Differential dat fetch: bytes fetched from the BBS and time per revisit of
# a 1,000-res thread with 0, 1 and 50 new res, whole (dat_range=0) against
# ranged (dat_range=1).
#
#   bench/dat_range.sh [KELMOR_BINARY] [REVISITS]
#
# nginx on 127.0.0.1:18081 serves the dat (as Apache would: static file, byte
# ranges) and logs the bytes it sent; Kelmor uses it as its upstream proxy.
# Before each revisit the archive is put back to the stored 1,000 res and the
# served dat to 1,000 + N res. REVISITS (default 50) per cell; time is curl's
# time_total through the proxy. As root in a private network namespace.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
reps=${2:-50}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
if [ -z "${KELMOR_BENCH_INNER:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin" "$reps"
fi
work=$(mktemp -d /tmp/kelmor-range-XXXXXX)
chmod 755 "$work"
python3 "$here/bbs_fixtures.py" "$work" 1000 10 >/dev/null
board=$work/home/log/127.0.0.1/news.bbs.test/board
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d.replace(b"\n", b"\r\n"))' \
  "$work/grow/0.dat" "$work/stored.dat"
mkdir -p "$work/nginx" "$work/home/skin"
cp -r "$here/../skin/." "$work/home/skin/"
cat > "$work/nginx/nginx.conf" <<NGX
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  log_format sent '\$status \$bytes_sent';
  access_log $work/nginx/access.log sent;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type text/plain;
  server { listen 127.0.0.1:18081; root $work/www; }
}
NGX
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" & ngx=$!
proxy=""
trap 'kill $proxy $ngx 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT INT TERM
url=http://news.bbs.test/test/read.cgi/board/1700000000/
served=$work/www/board/dat/1700000000.dat

start_proxy() {
  printf 'srv_mode=0\nlogpath=log\nhost=127.0.0.1\nport=18081\ndat_range=%s\n' "$1" \
    > "$work/home/skin/kelmor.ini"
  (cd "$work/home" && exec "$bin" 2>>"$work/stderr.log") & proxy=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -x 127.0.0.1:1121 http://news.bbs.test/board/subback.html && return 0
    sleep 0.1
  done
  echo "proxy did not start" >&2; exit 1
}
stop_proxy() { kill $proxy; wait $proxy 2>/dev/null || true; proxy=""; }

echo "| new res | whole: bytes from the BBS | whole: ms per revisit | ranged: bytes | ranged: ms | ranged / whole bytes |"
echo "|---:|---:|---:|---:|---:|---:|"
for extra in 0 1 50; do
  row="| $extra"
  for mode in 0 1; do
    start_proxy $mode
    : > "$work/nginx/access.log"
    total=0
    for i in $(seq "$reps"); do
      cp "$work/stored.dat" "$board/1700000000.dat"
      printf '1000\r\n' > "$board/1700000000.red"
      cp "$work/grow/$extra.dat" "$served"
      t=$(curl -s -o /dev/null -w '%{time_total}' -x 127.0.0.1:1121 "$url")
      total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
    done
    stop_proxy
    sleep 0.2
    bytes=$(awk -v n="$reps" '{ s += $2 } END { printf "%.0f", s / n }' "$work/nginx/access.log")
    ms=$(awk -v t="$total" -v n="$reps" 'BEGIN { printf "%.2f", 1000 * t / n }')
    row="$row | $bytes | $ms"
    eval "b$mode=$bytes"
  done
  echo "$row | $(awk -v a="$b1" -v b="$b0" 'BEGIN { printf "%.4f", a / b }') |"
done
echo
echo "statuses seen by the BBS in the last cell: $(awk '{ print $1 }' "$work/nginx/access.log" | sort | uniq -c | tr '\n' ' ')"
