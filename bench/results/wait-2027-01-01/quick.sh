#!/bin/bash
# quick.sh CONNS DUR BIN... : inside a private netns, nginx + each kelmor in turn, wrk -t4 -cCONNS
if [ -z "$QINNER" ]; then export QINNER=1; exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"; fi
set -u
C=$1; D=$2; shift 2
nginx -e /tmp/wait/q/nginx/error.log -c /tmp/wait/q/nginx.conf & NG=$!
sleep 0.5
T=4; [ "$C" -ge 1000 ] && T=8
for bin in "$@"; do
  home=$(mktemp -d /tmp/wait/qhome-XXXX); cp -r /work/wt/wait/skin $home/skin
  (cd $home && exec $bin 2>/tmp/wait/q/kelmor.err) & P=$!
  for _ in $(seq 100); do ss -Hltn 'sport = :1121' | grep -q . && break; sleep 0.1; done
  BENCH_PATH=http://127.0.0.1:18080/1k.bin BENCH_HOST=127.0.0.1:18080 wrk -t$T -c$C -d2s -s /work/shared/bench/abs.lua http://127.0.0.1:1121/ >/dev/null
  a=$(awk '{print $14+$15, $15}' /proc/$P/stat)
  cs0=$(cat /proc/$P/task/*/status 2>/dev/null | awk '/voluntary_ctxt/{s+=$2} END{print s}')
  [ -n "${PERF:-}" ] && { perf record ${PREC:--F 2000} -g -p $P -o /tmp/wait/perf.data -- sleep 5 >/dev/null 2>&1 & }
  [ -n "${PSTAT:-}" ] && { perf stat -e raw_syscalls:sys_enter,context-switches${PEV:-} -p $P -o /tmp/wait/pstat.$(basename $(dirname $bin)).txt -- sleep 5 >/dev/null 2>&1 & }
  out=$(BENCH_PATH=http://127.0.0.1:18080/1k.bin BENCH_HOST=127.0.0.1:18080 wrk -t$T -c$C -d${D}s --latency -s /work/shared/bench/abs.lua http://127.0.0.1:1121/)
  b=$(awk '{print $14+$15, $15}' /proc/$P/stat)
  cs1=$(cat /proc/$P/task/*/status 2>/dev/null | awk '/voluntary_ctxt/{s+=$2} END{print s}')
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  p99=$(echo "$out" | awk '$1=="99%"{print $2}')
  err=$(echo "$out" | grep -E "Socket errors|Non-2xx" | tr '\n' ' ')
  set -- $a; ta=$1; sa=$2; set -- $b; tb=$1; sb=$2
  echo "$(basename $(dirname $bin)) rps=$rps p99=$p99 cpu_us_per_req=$(echo "($tb-$ta)*10000/($rps*$D)" | bc -l | cut -c1-5) sys%=$(echo "100*($sb-$sa)/($tb-$ta)" | bc) cs/req~$(echo "($cs1-$cs0)/($rps*$D)" | bc -l | cut -c1-4) $err"
  kill $P; wait $P 2>/dev/null; rm -rf $home
done
kill $NG; wait $NG 2>/dev/null
