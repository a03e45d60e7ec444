#!/bin/bash
# pairs.sh N OUTDIR CANDIDATE... ; CANDIDATE = label=BIN[,VAR=VAL...]
# One `bench/peers_kelmor.sh BIN --only direct,kelmor --tests big` per candidate per round (order
# rotated), pinned to 11-14; prints direct / kelmor MiB/s, ratio, RSS before/peak per run.
set -u
N=$1; out=$2; shift 2; mkdir -p $out
nc=$#; cands=("$@")
for i in $(seq $N); do
  for jj in $(seq 0 $((nc-1))); do
    c=${cands[$(( (jj + i) % nc ))]}; label=${c%%=*}; rest=${c#*=}; IFS=, read -ra parts <<< "$rest"
    log=$out/$label-$i.log
    env "${parts[@]:1}" PEERS_WORK=/tmp/dl-peers taskset -c 11-14 /work/wt/dl/bench/peers_kelmor.sh ${parts[0]} --only direct,kelmor --tests big --out $out/$label-$i.md > $log 2>&1
    d=$(sed -n 's/.*direct big: \([0-9]*\) MiB.*/\1/p' $log); k=$(sed -n 's/.*kelmor big: \([0-9]*\) MiB.*/\1/p' $log)
    rss=$(sed -n 's/.*kelmor big: .*RSS \([0-9.]*\) -> peak \([0-9.]*\) MiB.*/\1 \2/p' $log)
    echo "$(date +%H:%M:%S) $label round $i direct $d kelmor $k ratio $(awk -v a=$k -v b=$d 'BEGIN{printf "%.2f", a/b}') rss $rss"
  done
done
