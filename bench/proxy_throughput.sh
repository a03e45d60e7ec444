#!/bin/sh
# Throughput and resident memory of the proxy for big downloads and an upload.
#
#   bench/proxy_throughput.sh [KELMOR_BINARY] [MIB]
#
# Starts the proxy in a scratch home and a small origin server (bench/origin.py),
# then fetches MIB MiB (default 2048) with curl, directly and through the proxy,
# with a Content-Length, chunked and until close, and uploads MIB/4 MiB. While
# each transfer runs, the proxy's VmRSS is sampled; the table shows the rate and
# the highest resident memory seen. Port 1121 must be free; as root the script
# runs itself in a private network namespace, where it always is.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/kelmor}
mib=${2:-2048}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

if [ -z "${KELMOR_BENCH_INNER:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin" "$mib"
fi

[ -x "$bin" ] || { echo "no kelmor binary at $bin" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

home=$(mktemp -d /tmp/kelmor-bench-XXXXXX)
mkdir -p "$home/skin"
printf 'srv_mode=0\n' > "$home/skin/kelmor.ini"
port=18080
python3 "$here/origin.py" "$port" & origin=$!
(cd "$home" && exec "$bin" 2>"$home/stderr.log") & proxy=$!
trap 'kill $proxy $origin 2>/dev/null; rm -rf "$home"' EXIT INT TERM

# Wait for both to listen.
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/length/1" &&
     curl -s -o /dev/null -x 127.0.0.1:1121 "http://127.0.0.1:$port/length/1"; then
    break
  fi
  sleep 0.1
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$proxy/status" 2>/dev/null || echo 0; }

# run LABEL CURL-ARGS...: prints the label, MiB/s and the peak RSS in MiB.
run() {
  label=$1; shift
  out=$(mktemp)
  curl -s -o /dev/null -w '%{speed_download} %{speed_upload} %{size_download}\n' "$@" >"$out" &
  c=$!
  peak=$(rss)
  while kill -0 $c 2>/dev/null; do
    now=$(rss)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.1
  done
  wait $c || true
  read -r rdown rup rsize <"$out"
  rm -f "$out"
  awk -v l="$label" -v d="$rdown" -v u="$rup" -v p="$peak" -v s="$rsize" 'BEGIN {
    r = (d > u ? d : u) / 1048576
    printf "%-34s %9.1f MiB/s %8.1f MiB peak RSS\n", l, r, p / 1024 }'
}

bytes=$((mib * 1048576))
upload=$((bytes / 4))
echo "proxy $bin, $mib MiB per download"
echo "baseline RSS $(awk "BEGIN {printf \"%.1f\", $(rss) / 1024}") MiB"
run "direct, Content-Length" "http://127.0.0.1:$port/length/$bytes"
run "proxy, Content-Length" -x 127.0.0.1:1121 "http://127.0.0.1:$port/length/$bytes"
run "proxy, chunked" -x 127.0.0.1:1121 "http://127.0.0.1:$port/chunked/$bytes"
run "proxy, until close" -x 127.0.0.1:1121 "http://127.0.0.1:$port/close/$bytes"
head -c "$upload" /dev/zero > "$home/upload.bin"
# -T streams the file instead of loading it; no Expect, so the body follows
# the head at once.
run "proxy, upload $((upload / 1048576)) MiB" -x 127.0.0.1:1121 -H 'Expect:' -X POST \
  -T "$home/upload.bin" "http://127.0.0.1:$port/sink"
rm -f "$home/upload.bin"
