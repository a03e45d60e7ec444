#!/bin/bash
# rounds.sh CONNS DUR ROUNDS BIN... : inside a private netns, nginx; per round privoxy then each kelmor, wrk -cCONNS
if [ -z "${QINNER:-}" ]; then export QINNER=1; exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"; fi
set -u
C=$1; D=$2; R=$3; shift 3
nginx -e /tmp/wait/q/nginx/error.log -c /tmp/wait/q/nginx.conf & NG=$!
sleep 0.5
T=4; [ "$C" -ge 1000 ] && T=8
one() { # name port pid
  local name=$1 port=$2 P=$3
  BENCH_PATH=http://127.0.0.1:18080/1k.bin BENCH_HOST=127.0.0.1:18080 wrk -t$T -c$C -d1s -s /work/shared/bench/abs.lua http://127.0.0.1:$port/ >/dev/null
  local a=$(awk '{print $14+$15}' /proc/$P/stat)
  for t in /proc/$P/task/*; do :; done
  local out=$(BENCH_PATH=http://127.0.0.1:18080/1k.bin BENCH_HOST=127.0.0.1:18080 wrk -t$T -c$C -d${D}s --latency -s /work/shared/bench/abs.lua http://127.0.0.1:$port/)
  local b=$(awk '{print $14+$15}' /proc/$P/stat)
  local rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  local p99=$(echo "$out" | awk '$1=="99%"{print $2}')
  local err=$(echo "$out" | grep -E "Socket errors|Non-2xx" | tr '\n' ' ')
  echo "$name rps=$rps p99=$p99 us/req=$(echo "($b-$a)*10000/($rps*$D)" | bc -l | cut -c1-5) $err"
}
for r in $(seq $R); do
  echo "--- round $r $(date +%T) load $(cut -d' ' -f1 /proc/loadavg)"
  privoxy --no-daemon --user privoxy /tmp/wait/q/privoxy.conf >/dev/null 2>&1 & PP=$!
  for _ in $(seq 100); do ss -Hltn 'sport = :18118' | grep -q . && break; sleep 0.1; done
  PV=$(pgrep -P $PP privoxy || echo $PP)
  one privoxy 18118 $PP
  kill $PP; wait $PP 2>/dev/null
  for bin in "$@"; do
    home=$(mktemp -d /tmp/wait/qhome-XXXX); cp -r /work/wt/wait/skin $home/skin
    (cd $home && exec $bin 2>/tmp/wait/q/kelmor.err) & P=$!
    for _ in $(seq 100); do ss -Hltn 'sport = :1121' | grep -q . && break; sleep 0.1; done
    one $bin 1121 $P
    kill $P; wait $P 2>/dev/null; rm -rf $home
  done
done
kill $NG; wait $NG 2>/dev/null
