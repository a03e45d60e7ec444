#!/bin/bash
# loop.sh N CANDIDATE... ; CANDIDATE = label=BIN[,VAR=VAL...]; pinned to 11-14; alternates direct and each candidate
# (order rotated each round); SAMPLER=1 samples the candidate's RSS every 20 ms like peers.sh (awk fork + sleep).
set -u
SKIN=${SKIN:-/work/wt/dl/skin}
N=$1; shift
if [ -z "${INNER:-}" ]; then export INNER=1; exec taskset -c 11-14 unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$0" "$N" "$@"; fi
mkdir -p /tmp/dl-peers/run/nginx
nginx -e /tmp/dl/nginx-err.log -c /tmp/dl-peers/run/conf/nginx.conf >/dev/null 2>&1 & ng=$!
port=1121; labels=(); ports=(); pids=(); homes=()
for candidate in "$@"; do
  label=${candidate%%=*}; rest=${candidate#*=}; IFS=, read -ra parts <<< "$rest"; bin=${parts[0]}
  h=$(mktemp -d /tmp/dl/home-XXXX); cp -r $SKIN $h/skin; homes+=($h)
  (cd $h && exec env "${parts[@]:1}" $bin --port $port 2>/tmp/dl/stderr-$label.log) & pids+=($!)
  labels+=($label); ports+=($port); port=$((port+1))
done
sleep 1.5
peakf=/tmp/dl/peak
dl() { local pid=$1; shift; curl -sS -o /dev/null --max-time 120 "$@" -w '%{speed_download}' http://127.0.0.1:18080/256m.bin > /tmp/dl/cmp.speed & local c=$!
  local peak=0 r
  if [ -n "${SAMPLER:-}" ] && [ "$pid" != 0 ]; then while kill -0 $c 2>/dev/null; do r=$(awk '/VmRSS/ { s += $2 } END { print s + 0 }' /proc/$pid/status); ((r > peak)) && peak=$r; sleep 0.02; done; fi
  wait $c; echo $peak > $peakf; awk '{printf "%.0f", $1/1048576}' /tmp/dl/cmp.speed; }
declare -A all peaks
nc=${#ports[@]}
for i in $(seq $N); do
  line="direct $(dl 0 --noproxy 127.0.0.1)"; all[direct]+=" ${line#direct }"; sleep 0.5
  for jj in $(seq 0 $((nc-1))); do j=$(( (jj + i) % nc )); r=$(dl ${pids[$j]} -x http://127.0.0.1:${ports[$j]}); all[${labels[$j]}]+=" $r"; peaks[${labels[$j]}]+=" $(cat $peakf)"; sleep 0.5; done
  for j in "${!ports[@]}"; do :; done
  line="direct ${all[direct]##* }"; for j in "${!ports[@]}"; do line+="  ${labels[$j]} ${all[${labels[$j]}]##* }"; done
  echo "$line"
done
for k in direct "${labels[@]}"; do echo "$k: $(echo ${all[$k]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {printf "min %d p25 %d med %d max %d", a[1], a[int(NR/4)+1], a[int((NR+1)/2)], a[NR]}')"; done
for k in "${labels[@]}"; do echo "$k rss peaks kB: $(echo ${peaks[$k]} | tr ' ' '\n' | sort -n | tail -1)"; done
kill ${pids[@]} $ng; wait; rm -rf ${homes[@]}
