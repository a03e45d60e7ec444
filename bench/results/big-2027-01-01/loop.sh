#!/bin/bash
# loop.sh N CANDIDATE... ; CANDIDATE = label=BIN[,VAR=VAL...]; all pinned to 8-10 like peers.sh; alternates direct and each candidate.
set -u
SKIN=${SKIN:-$(cd "$(dirname "$0")/../../.." && pwd)/skin}
N=$1; shift
if [ -z "${INNER:-}" ]; then export INNER=1; exec taskset -c 8-10 unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$0" "$N" "$@"; fi
mkdir -p /tmp/big-peers/run/nginx
nginx -e /tmp/big/nginx-err.log -c /tmp/big-peers/run/conf/nginx.conf >/dev/null 2>&1 & ng=$!
port=1121; labels=(); ports=(); pids=(); homes=()
for candidate in "$@"; do
  label=${candidate%%=*}; rest=${candidate#*=}; IFS=, read -ra parts <<< "$rest"; bin=${parts[0]}
  h=$(mktemp -d /tmp/big/home-XXXX); cp -r $SKIN $h/skin; homes+=($h)
  (cd $h && exec env "${parts[@]:1}" $bin --port $port 2>/tmp/big/stderr-$port.log) & pids+=($!)
  labels+=($label); ports+=($port); port=$((port+1))
done
sleep 1.5
dl() { curl -sS -o /dev/null --max-time 120 "$@" -w '%{speed_download}' http://127.0.0.1:18080/256m.bin > /tmp/big/cmp.speed & local c=$!
  if [ -n "${SAMPLER:-}" ] && [ "$1" = -x ]; then while kill -0 $c 2>/dev/null; do awk '/VmRSS/ { s += $2 } END { print s + 0 }' /proc/${pids[0]}/status > /dev/null; sleep 0.02; done; fi
  wait $c; awk '{printf "%.0f", $1/1048576}' /tmp/big/cmp.speed; }
declare -A all cpu
for i in $(seq $N); do
  line="direct $(dl --noproxy 127.0.0.1)"; all[direct]+=" ${line#direct }"; sleep 0.5
  for j in "${!ports[@]}"; do c0=$(awk '{print $14+$15}' /proc/${pids[$j]}/stat); r=$(dl -x http://127.0.0.1:${ports[$j]}); c1=$(awk '{print $14+$15}' /proc/${pids[$j]}/stat); line+="  ${labels[$j]} $r"; all[${labels[$j]}]+=" $r"; cpu[${labels[$j]}]+=" $((c1-c0))"; sleep 0.5; done
  echo "$line"
done
for k in direct "${labels[@]}"; do echo "$k: $(echo ${all[$k]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {printf "min %d p25 %d med %d max %d", a[1], a[int(NR/4)+1], a[int((NR+1)/2)], a[NR]}')"; done
for k in "${labels[@]}"; do echo "$k cpu ticks per download: ${cpu[$k]}"; done
kill ${pids[@]} $ng; wait; rm -rf ${homes[@]}
