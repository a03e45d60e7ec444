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
#   demo/run.sh --reset    the same, but first puts a fresh skin/ into demo/home
#
# Your edits in demo/home/skin are kept from one run to the next; only the
# demo's upstream-proxy lines at the end of kelmor.ini are written anew.
#
# Environment: KELMOR_BIN (a built kelmor to use), KELMOR_DEMO_PORT (the demo
# BBS's port, 8125), KELMOR_DEMO_HOME (the proxy's folder), KELMOR_DEMO_QUIET.
set -eu
RESET=""
for arg in "$@"; do
    case $arg in
    --reset) RESET=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo/run.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
    esac
done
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

# Both ports must be free: otherwise say which one is taken and stop.
for p in 1121 "$PORT"; do
    if ! python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$p" 2>/dev/null; then
        echo "demo/run.sh: port $p on 127.0.0.1 is taken by another program (another Kelmor or demo?); stop it, or for the demo BBS's port set KELMOR_DEMO_PORT" >&2
        exit 1
    fi
done

MARK='# The demo BBS stands as the upstream proxy.'
mkdir -p "$HOME_DIR"
if [ -n "$RESET" ] || [ ! -f "$HOME_DIR/skin/kelmor.ini" ]; then
    rm -rf "$HOME_DIR/skin"
    cp -R "$ROOT/skin" "$HOME_DIR/skin"
fi
# The user's kelmor.ini up to the demo's own lines, then those lines anew.
INI=$HOME_DIR/skin/kelmor.ini
{
    sed "/^$MARK\$/,\$d" "$INI"
    printf '%s\nhost=127.0.0.1\nport=%s\n' "$MARK" "$PORT"
} >"$INI.new"
mv "$INI.new" "$INI"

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
Stop both with Ctrl-C here (or: kill $$).
TEXT

cd "$HOME_DIR"
SSL_CERT_FILE=$CA_DIR/root.pem SSL_CERT_DIR=$CA_DIR "$KELMOR" --home "$HOME_DIR" &
KELMOR_PID=$!
STATUS=0
wait "$KELMOR_PID" || STATUS=$?
KELMOR_PID=""
if [ "$STATUS" != 0 ]; then
    echo "demo/run.sh: kelmor ended with status $STATUS" >&2
    exit "$STATUS"
fi
