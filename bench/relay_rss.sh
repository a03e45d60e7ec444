#!/bin/bash
# Resident memory of the proxy as peers.sh sees it around its 256 MiB download,
# in kB and with its parts: fresh (the shipped skin, a new home), after an idle
# wait and one 1 KiB GET, and the peak during the download; then the largest
# mappings of /proc/PID/smaps.
#
#   bench/relay_rss.sh [KELMOR_BINARY] [IDLE_SECONDS]
#
# nginx serves 1k.bin and 256m.bin on 127.0.0.1:18080 (bench/nginx_origin.sh);
# IDLE_SECONDS (default 12) is the wait before the GET, as peers.sh's idle test
# before its download. As root it runs in a private network namespace. Needs
# nginx and curl.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
idle=${2:-12}
if [ -z "${KELMOR_BENCH_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
  export KELMOR_BENCH_INNER=1
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$0" "$bin" "$idle"
fi
work=$(mktemp -d /tmp/kelmor-rss-XXXXXX)
. "$here/nginx_origin.sh"
write_nginx_origin "$work"
head -c 268435456 /dev/urandom > "$work/www/256m.bin"
chmod -R a+rX "$work"
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" & origin=$!
mkdir -p "$work/home" && cp -r "$here/../skin" "$work/home/skin"
(cd "$work/home" && exec "$bin" 2>"$work/stderr.log") & proxy=$!
trap 'kill $proxy $origin 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  ss -Hltn 'sport = :1121' | grep -q . && ss -Hltn 'sport = :18080' | grep -q . && break
  sleep 0.1
done
sleep 1
rss() { awk '/^VmRSS/ { print $2 }' /proc/$proxy/status; }
echo "fresh: $(rss) kB"
curl -s -o /dev/null -x http://127.0.0.1:1121 http://127.0.0.1:18080/1k.bin
sleep "$idle"
echo "before the download: $(rss) kB"
curl -s -o /dev/null -x http://127.0.0.1:1121 http://127.0.0.1:18080/256m.bin \
  -w 'download: %{speed_download} bytes/s\n' & fetch=$!
peak=0
while kill -0 $fetch 2>/dev/null; do
  r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.02
done
wait $fetch
echo "peak during the download: $peak kB"
grep -E '^(Rss|Shared_Clean|Private_Clean|Private_Dirty|Anonymous):' /proc/$proxy/smaps_rollup | tr -s ' ' | tr '\n' ';'
echo
awk '/^[0-9a-f]+-/ { name = $6 } /^Rss:/ { s[name] += $2 }
     END { for (n in s) if (s[n] >= 64) printf "  %6d kB %s\n", s[n], (n == "" ? "[anonymous]" : n) }' \
  /proc/$proxy/smaps | sort -rn
