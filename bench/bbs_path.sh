#!/bin/sh
# The BBS path: a thread page of a 1,000-res dat and the sorted view of an
# 800-row thread list through the proxy, against the dat straight from the
# origin, at 1, 16 and 64 connections.
#
#   bench/bbs_path.sh [KELMOR_BINARY] [SECONDS]
#
# Makes the fixtures with bench/bbs_fixtures.py in a scratch folder, serves
# them with nginx on 127.0.0.1:18081 (Kelmor's upstream-proxy setting points
# there, so the BBS host names need no resolver), starts Kelmor in a home
# whose archive holds the read count, stored thread and (every tenth) post log
# of every row, and runs wrk (bench/bbs.lua) for SECONDS (default 5) per
# figure. Prints one Markdown table. As root it re-runs itself in a private
# network namespace. Needs nginx, wrk, curl, python3.
#
# KELMOR_BENCH_ONLY="page:1 list:16" runs only those cells; KELMOR_BENCH_PERF=FILE
# records `perf record -g` of the proxy during each proxy cell into FILE.CELL;
# KELMOR_BENCH_INI adds lines to the proxy's kelmor.ini.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
secs=${2:-5}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

if [ -z "${KELMOR_BENCH_INNER:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin" "$secs"
fi
for b in nginx wrk curl python3; do
  command -v $b >/dev/null || { echo "missing: $b" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kelmor-bbs-XXXXXX)
chmod 755 "$work"
python3 "$here/bbs_fixtures.py" "$work"
mkdir -p "$work/nginx" "$work/home/skin"
cp -r "$here/../skin/." "$work/home/skin/"
cat > "$work/home/skin/kelmor.ini" <<INI
srv_mode=0
srv_familymode=1
header_firefox=Firefox/
header_ie=Trident/
header_other=Mozilla/
logpath=log
threadcnt=1000
host=127.0.0.1
port=18081
${KELMOR_BENCH_INI:-}
INI
cat > "$work/nginx/nginx.conf" <<NGX
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  default_type text/plain;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:18081; root $work/www; }
}
NGX
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" & ngx=$!
(cd "$work/home" && exec "$bin" 2>"$work/stderr.log") & proxy=$!
trap 'kill $proxy $ngx 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT INT TERM

thread=http://news.bbs.test/test/read.cgi/board/1700000000/
list=http://news.bbs.test/board/subback.html?sort=0du0000
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:18081/board/subback.html &&
    curl -s -o /dev/null -x 127.0.0.1:1121 "$list" && break
  sleep 0.1
done
# One visit first, so that every measured visit is a revisit (nothing to store).
curl -s -o "$work/page.html" -x 127.0.0.1:1121 "$thread"
curl -s -o "$work/list.html" -x 127.0.0.1:1121 "$list"
datbytes=$(wc -c < "$work/www/board/dat/1700000000.dat")
echo "thread page $(wc -c < "$work/page.html") bytes from a dat of $datbytes bytes;" \
     "sorted list $(wc -c < "$work/list.html") bytes, $(grep -o '<tr bgcolor' "$work/list.html" | wc -l) rows"

# run URL HOST CONNS: prints "req/s p99ms"
run() {
  t=$3; [ "$t" -gt 4 ] && t=4
  out=$(BENCH_PATH=$1 BENCH_HOST=$2 wrk -t"$t" -c"$3" -d"${secs}s" --latency \
        -s "$here/bbs.lua" "$4" 2>&1 | grep '^RESULT')
  echo "$out" | awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%.0f %.1f %d", v["requests"] / (v["duration_us"] / 1e6), v["p99_us"] / 1000,
           v["errors"] + v["non2xx"] }'
}
echo
echo "| request | 1 connection | 16 | 64 |"
echo "|---|---:|---:|---:|"
for what in dat page list; do
  case $what in
    dat)  label="the dat straight from nginx, req/s (p99 ms)"; u=/board/dat/1700000000.dat; h=127.0.0.1:18081; to=http://127.0.0.1:18081/;;
    page) label="Kelmor thread page, req/s (p99 ms)"; u=$thread; h=news.bbs.test; to=http://127.0.0.1:1121/;;
    list) label="thread list, sorted view, req/s (p99 ms)"; u=$list; h=news.bbs.test; to=http://127.0.0.1:1121/;;
  esac
  row="| $label"
  for c in 1 16 64; do
    if [ -n "${KELMOR_BENCH_ONLY:-}" ] && ! echo " $KELMOR_BENCH_ONLY " | grep -q " $what:$c "; then
      row="$row | -"; continue
    fi
    perf=""
    if [ -n "${KELMOR_BENCH_PERF:-}" ] && [ "$what" != dat ]; then
      perf record -g -o "$KELMOR_BENCH_PERF.$what$c" -p $proxy -- sleep "$secs" >/dev/null 2>&1 &
      perf=$!
    fi
    set -- $(run "$u" "$h" "$c" "$to")
    [ -n "$perf" ] && wait $perf
    cell="$1 ($2)"
    [ "$3" != 0 ] && cell="$cell, $3 errors"
    row="$row | $cell"
    sleep 1
  done
  echo "$row |"
done
echo
echo "kelmor stderr lines: $(wc -l < "$work/stderr.log"); RSS $(awk '/VmRSS/ {print $2}' /proc/$proxy/status) KiB"
