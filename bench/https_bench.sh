#!/usr/bin/env bash
# https_bench.sh - the BBS over https through Kelmor, against plain http.
#
# An nginx origin plays the BBS on 127.0.0.1:80 and :443 (a bench CA of our
# own signs its certificate and reaches Kelmor by SSL_CERT_FILE), inside a
# private network and mount namespace whose /etc/hosts names the BBS hosts,
# so Kelmor talks to "news.bbs.test" as it would to a real board. Measures:
#   - keep-alive thread pages (read.cgi -> dat -> Kelmor's page) through Kelmor,
#     over plain http and over an intercepted https connection: req/s, p50, p99;
#   - a first connection to a new BBS host (CONNECT, Kelmor's verified link to
#     the server, a leaf minted, the browser's handshake) and to a cached one;
#   - nginx's own TLS termination of the same handshake, for comparison.
#
# Usage: sudo bench/https_bench.sh [build dir with a Release kelmor] [seconds] [conns]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" 2>/dev/null && pwd || echo "${1:-$ROOT/build-bench}")
SECS=${2:-10}
CONNS=${3:-8}

if [ "${HTTPS_BENCH_INNER:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "needs root (a private network and mount namespace)"; exit 1; }
    if [ ! -x "$BUILD/kelmor" ]; then
        cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        cmake --build "$BUILD" -j8 --target kelmor >/dev/null
    fi
    export HTTPS_BENCH_INNER=1
    exec unshare -n -m "$0" "$BUILD" "$SECS" "$CONNS"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/kelmor-https-bench-XXXXXX)
chmod 755 "$WORK"  # nginx workers read www/ as their own user
NGINX_PID=""
KELMOR_PID=""
cleanup() {
    [ -n "$KELMOR_PID" ] && kill "$KELMOR_PID" 2>/dev/null
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$WORK/tls_bench" "$ROOT/bench/tls_bench.cpp" -lssl -lcrypto -lpthread

# The bench CA and the board's certificate (every BBS host of the bench).
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key \
    -out root.pem -days 30 -subj "/CN=Kelmor bench root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout bbs.key \
    -out bbs.csr -subj "/CN=news.bbs.test" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:news.bbs.test,DNS:*.bbs.test" >bbs.ext
openssl x509 -req -in bbs.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 \
    -extfile bbs.ext -out bbs.pem 2>/dev/null

# The board: the demo's thread data as nginx's static files.
mkdir -p www/demo/dat nginx
cp "$ROOT"/demo/data/news.bbs.test/demo/*.dat www/demo/dat/
{
    echo "127.0.0.1 localhost news.bbs.test"
    for i in $(seq 0 299); do echo "127.0.0.1 h$i.bbs.test"; done
} >hosts
mount --bind "$WORK/hosts" /etc/hosts

cat >nginx/nginx.conf <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile off;
    tcp_nodelay on;
    keepalive_requests 1000000;
    default_type text/plain;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    ssl_session_cache off;
    ssl_session_tickets off;
    server {
        listen 127.0.0.1:80;
        listen 127.0.0.1:443 ssl;
        ssl_certificate $WORK/bbs.pem;
        ssl_certificate_key $WORK/bbs.key;
        root $WORK/www;
    }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

mkdir -p home
cp -R "$ROOT/skin" home/skin
printf 'srv_mode=0\nlogpath=log\ntls_intercept=1\n' >home/skin/kelmor.ini
(cd home && SSL_CERT_FILE=$WORK/root.pem SSL_CERT_DIR=/nonexistent exec "$BUILD/kelmor" \
    2>"$WORK/kelmor.err") &
KELMOR_PID=$!
for _ in $(seq 100); do
    curl -sf -o "$WORK/kelmor-ca.pem" http://127.0.0.1:1121/kelmor-ca.pem && break
    sleep 0.1
done
[ -s "$WORK/kelmor-ca.pem" ] || { echo "kelmor did not come up:"; cat "$WORK/kelmor.err"; exit 1; }

THREAD=/test/read.cgi/demo/1765000001/
B=$WORK/tls_bench
echo "# $(date -u +%F) $(nproc) cores; $CONNS connections, $SECS s each; Kelmor $BUILD/kelmor"
for scheme in http https; do
    curl -s -o /dev/null --cacert "$WORK/kelmor-ca.pem" --proxy http://127.0.0.1:1121 \
        -w "check: $scheme thread page %{http_code}, %{size_download} bytes\n" "$scheme://news.bbs.test$THREAD"
done
"$B" get http news.bbs.test "$THREAD" "$CONNS" "$SECS" "$WORK/kelmor-ca.pem"
"$B" get https news.bbs.test "$THREAD" "$CONNS" "$SECS" "$WORK/kelmor-ca.pem"
"$B" get http news.bbs.test "$THREAD" 1 "$SECS" "$WORK/kelmor-ca.pem"
"$B" get https news.bbs.test "$THREAD" 1 "$SECS" "$WORK/kelmor-ca.pem"
"$B" hello 'h%d.bbs.test' 300 "$WORK/kelmor-ca.pem"
"$B" hello news.bbs.test 300 "$WORK/kelmor-ca.pem"
"$B" hello news.bbs.test 300 "$WORK/root.pem" 443
