#!/bin/sh
# Held connections against the limits: N = 2,000 and 10,000 idle, slowloris and
# active keep-alive connections, a fresh request timed meanwhile (see
# hardening_load.py), in a private network namespace as root, nginx as the
# origin on 127.0.0.1:18080. A second pass holds 10,000 idle connections with the
# default connection cap (4096): past it each must be answered 503, not reset.
#
#   bench/hardening_load.sh [KELMOR_BINARY]
#
# BENCH_N="10000" and BENCH_MODES="active" run only those cells (and skip the
# default-cap pass).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build-rel/kelmor}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
if [ -z "${KELMOR_BENCH_INNER:-}" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  export KELMOR_BENCH_INNER=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$bin"
fi
# Room for 10,000 connections on each side: root may raise the hard limit
# (a container may not let it; the proxy then fits its cap to what there is).
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
home=$(mktemp -d /tmp/kelmor-hardening-XXXXXX)
mkdir -p "$home/proxy/skin"
. "$(dirname "$0")/nginx_origin.sh"
write_nginx_origin "$home"
nginx -c "$home/nginx/nginx.conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; kill $kelmor_pid 2>/dev/null || true; rm -rf "$home"' EXIT
kelmor_pid=
run() {  # ini lines, then the load arguments
  ini=$1; shift
  printf 'srv_mode=0\n%b' "$ini" > "$home/proxy/skin/kelmor.ini"
  (cd "$home/proxy" && exec "$bin" 2>/dev/null) &
  kelmor_pid=$!
  for _ in $(seq 50); do
    python3 -c 'import socket; socket.create_connection(("127.0.0.1", 1121)).close()' \
      2>/dev/null && break
    sleep 0.2
  done
  sleep 1.5
  python3 "$here/hardening_load.py" "$kelmor_pid" 18080 "$@" || true
  kill "$kelmor_pid"; wait "$kelmor_pid" 2>/dev/null || true
}
# Held figures: idle connections kept alive and heads held longer than the run,
# a cap above N.
held='timeout_idle=600\ntimeout_head=600\nmax_connections=15000\n'
for n in ${BENCH_N:-2000 10000}; do
  for mode in ${BENCH_MODES:-idle slowloris active}; do
    run "$held" "$mode" "$n" 200
  done
done
# The default cap: 10,000 idle connections, 4,096 served, the rest answered 503.
[ -n "${BENCH_MODES:-}" ] || run 'timeout_idle=600\n' idle 10000 50
