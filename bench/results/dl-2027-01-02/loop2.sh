#!/bin/bash
# loop2.sh N CANDIDATE... : like loop.sh, and per download the netns TCP counters that moved
# (nstat deltas) and HRTIMER softirqs on cores 11-14.
set -u
SKIN=/work/wt/dl/skin
N=$1; shift
if [ -z "${INNER:-}" ]; then export INNER=1; exec taskset -c 11-14 unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$0" "$N" "$@"; fi
nginx -e /tmp/dl/nginx-err.log -c /tmp/dl-peers/run/conf/nginx.conf >/dev/null 2>&1 & ng=$!
port=1121; labels=(); ports=(); pids=(); homes=()
for candidate in "$@"; do
  label=${candidate%%=*}; rest=${candidate#*=}; IFS=, read -ra parts <<< "$rest"; bin=${parts[0]}
  h=$(mktemp -d /tmp/dl/home-XXXX); cp -r $SKIN $h/skin; homes+=($h)
  (cd $h && exec env "${parts[@]:1}" $bin --port $port 2>/tmp/dl/stderr-$label.log) & pids+=($!)
  labels+=($label); ports+=($port); port=$((port+1))
done
sleep 1.5
hrt() { awk '/HRTIMER/ { print $13+$14+$15+$16 }' /proc/softirqs; }
dl() { local pid=$1; shift; nstat -n; local h0=$(hrt)
  curl -sS -o /dev/null --max-time 120 "$@" -w '%{speed_download}' http://127.0.0.1:18080/256m.bin > /tmp/dl/cmp.speed & local c=$!
  if [ -n "${SAMPLER:-}" ] && [ "$pid" != 0 ]; then while kill -0 $c 2>/dev/null; do awk '/VmRSS/ { s += $2 } END { print s + 0 }' /proc/$pid/status >/dev/null; sleep 0.02; done; fi
  wait $c; local h1=$(hrt)
  echo "$(awk '{printf "%.0f", $1/1048576}' /tmp/dl/cmp.speed) hrt $((h1-h0)) $(nstat | awk 'NR>1 && $1 !~ /InSegs|OutSegs|IpExt|Ip(In|Out)|InReceives|InDelivers|OutRequests|TCPHPHits|TCPHPAcks|TCPPureAcks|TCPOrigDataSent|TCPDelivered$|TCPAutoCorking|TCPRcvCoalesce|ActiveOpens|PassiveOpens|EstabResets|TCPBacklogCoalesce/ {printf "%s=%s ", $1, $2}')"; }
for i in $(seq $N); do
  echo "direct $(dl 0 --noproxy 127.0.0.1)"; sleep 0.5
  for j in "${!ports[@]}"; do echo "${labels[$j]} $(dl ${pids[$j]} -x http://127.0.0.1:${ports[$j]})"; sleep 0.5; done
done
kill ${pids[@]} $ng; wait; rm -rf ${homes[@]}
