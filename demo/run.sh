#!/bin/sh
# Try Kelmor without any outside site: starts the demo BBS on loopback and the
# proxy beside it, with the demo BBS standing as the proxy's upstream proxy,
# so the BBS host names need no name resolution. The proxy runs in demo/home/
# (its own copy of skin/, and the archive in demo/home/log/). The demo BBS
# speaks https too: a demo CA of its own (demo/home/demo-ca/, made with the
# openssl command once) stands for the public roots and reaches Kelmor by
# SSL_CERT_FILE; Kelmor's own CA for the browser is demo/home/ca/kelmor-ca.pem.
#
#   demo/run.sh            builds Kelmor if needed, then runs both until Ctrl-C
#
# Environment: KELMOR_BIN (a built kelmor to use), KELMOR_DEMO_PORT (the demo
# BBS's port, 8125), KELMOR_DEMO_HOME (the proxy's folder), KELMOR_DEMO_QUIET.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${KELMOR_DEMO_PORT:-8125}
HOME_DIR=${KELMOR_DEMO_HOME:-$ROOT/demo/home}
KELMOR=${KELMOR_BIN:-}
if [ -z "$KELMOR" ]; then
    BUILD=$ROOT/build
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target kelmor >/dev/null
    KELMOR=$BUILD/kelmor
fi

mkdir -p "$HOME_DIR"
rm -rf "$HOME_DIR/skin"
cp -R "$ROOT/skin" "$HOME_DIR/skin"
{
    cat "$ROOT/skin/kelmor.ini"
    printf '\n# The demo BBS stands as the upstream proxy.\nhost=127.0.0.1\nport=%s\n' "$PORT"
} >"$HOME_DIR/skin/kelmor.ini"

# The demo's stand-in for the public roots, and the demo BBS's certificate.
CA_DIR=$HOME_DIR/demo-ca
if [ ! -s "$CA_DIR/bbs.pem" ]; then
    mkdir -p "$CA_DIR"
    (
        cd "$CA_DIR"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout root.key -out root.pem -days 3650 -subj "/O=Kelmor demo/CN=Kelmor demo root" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout bbs.key -out bbs.csr -subj "/CN=news.bbs.test" 2>/dev/null
        printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
            "subjectAltName=DNS:news.bbs.test,DNS:chat.bbs2.test,DNS:be.bbs.test" >bbs.ext
        openssl x509 -req -in bbs.csr -CA root.pem -CAkey root.key -CAcreateserial \
            -days 397 -extfile bbs.ext -out bbs.pem 2>/dev/null
        rm -f bbs.csr bbs.ext root.srl
    )
fi

BBS_PID=""
KELMOR_PID=""
stop() {
    [ -n "$KELMOR_PID" ] && kill "$KELMOR_PID" 2>/dev/null
    [ -n "$BBS_PID" ] && kill "$BBS_PID" 2>/dev/null
    wait 2>/dev/null
}
trap stop EXIT
trap 'exit 0' INT TERM

python3 "$ROOT/demo/bbs_server.py" --port "$PORT" ${KELMOR_DEMO_QUIET:+--quiet} \
    --tls-cert "$CA_DIR/bbs.pem" --tls-key "$CA_DIR/bbs.key" &
BBS_PID=$!

cat <<TEXT
Kelmor demo
  Demo BBS:  127.0.0.1:$PORT (boards news.bbs.test/demo, news.bbs.test/real and chat.bbs2.test/talk)
  Kelmor:    127.0.0.1:1121, home $HOME_DIR
Set your browser's automatic proxy configuration URL to
  http://127.0.0.1:1121/proxy2.pac
then open
  http://news.bbs.test/test/read.cgi/demo/1765000001/    a thread with pop-ups
  http://news.bbs.test/demo/subback.html?sort=0du0000    the sorted thread list
  http://127.0.0.1:1121/wlog/127.0.0.1/tracelog/tracelog_main.log   your reading history
Over https (import Kelmor's CA first, as http://127.0.0.1:1121/kelmor-ca.html says):
  https://news.bbs.test/test/read.cgi/demo/1765000001/
Stop with Ctrl-C.
TEXT

cd "$HOME_DIR"
SSL_CERT_FILE=$CA_DIR/root.pem SSL_CERT_DIR=$CA_DIR "$KELMOR" &
KELMOR_PID=$!
wait "$KELMOR_PID" || true
