#!/bin/sh
# demo/run.sh as a user meets it: a taken port stops it with a message and a
# non-zero status; a user's edit in the demo home survives the next run, and
# --reset puts the fresh skin back; the demo BBS links over https as https.
#
#   run_sh_test.sh SOURCE_DIR KELMOR_BIN
# Runs inside its own network namespace (netns_run.sh), so its ports are free.
set -eu
SRC=$1
export KELMOR_BIN=$2
SCRATCH=$(mktemp -d /tmp/kelmor-demo-test.XXXXXX)
export KELMOR_DEMO_HOME=$SCRATCH/home KELMOR_DEMO_PORT=18126 KELMOR_DEMO_QUIET=1
BLOCKER=""
DEMO=""
cleanup() {
    [ -n "$DEMO" ] && kill "$DEMO" 2>/dev/null
    [ -n "$BLOCKER" ] && kill "$BLOCKER" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$SCRATCH/out" ] && sed 's/^/  run.sh: /' "$SCRATCH/out" >&2
    exit 1
}

# Each of the two ports taken in turn.
for taken in 1121 $KELMOR_DEMO_PORT; do
    python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(60)' "$taken" &
    BLOCKER=$!
    i=0
    until python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' "$taken" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 100 ] || fail "the blocker did not listen"; sleep 0.1
    done
    status=0
    "$SRC/demo/run.sh" >"$SCRATCH/out" 2>&1 || status=$?
    [ "$status" != 0 ] || fail "run.sh with port $taken taken exited 0"
    grep -q "port $taken .*taken" "$SCRATCH/out" || fail "run.sh did not say that port $taken is taken"
    grep -q Traceback "$SCRATCH/out" && fail "run.sh printed a traceback"
    kill "$BLOCKER"; wait "$BLOCKER" 2>/dev/null || true; BLOCKER=""
done

# Starts the demo, waits until Kelmor serves, then stops it as a user would.
run_demo() {
    "$SRC/demo/run.sh" "$@" >"$SCRATCH/out" 2>&1 &
    DEMO=$!
    i=0
    until curl -s -o /dev/null http://127.0.0.1:1121/proxy2.pac; do
        i=$((i + 1)); [ $i -lt 300 ] || fail "the demo's Kelmor did not answer"
        kill -0 "$DEMO" 2>/dev/null || fail "run.sh ended early"
        sleep 0.1
    done
    grep -q "Ctrl-C" "$SCRATCH/out" || fail "run.sh does not say how to stop it"
    # Over https the demo BBS's own links stay https (as a real https board's do).
    curl -s --cacert "$KELMOR_DEMO_HOME/demo-ca/root.pem" -x "127.0.0.1:$KELMOR_DEMO_PORT" \
        https://news.bbs.test/demo/subback.html | grep -q '<base href="https://news.bbs.test/' ||
        fail "the demo BBS's thread list over https does not link https"
    kill -TERM "$DEMO"
    wait "$DEMO" || fail "run.sh stopped by SIGTERM did not exit 0"
    DEMO=""
}
run_demo
CSS=$KELMOR_DEMO_HOME/skin/style.css
cmp -s "$CSS" "$SRC/skin/style.css" || fail "the first run did not copy the skin"
echo '/* mine */' >>"$CSS"
echo '# mine' >>"$KELMOR_DEMO_HOME/skin/kelmor.ini"
run_demo
grep -q 'mine' "$CSS" || fail "a second run lost the user's edit of style.css"
[ "$(grep -c '^port=' "$KELMOR_DEMO_HOME/skin/kelmor.ini")" = 1 ] || fail "the demo's port line was doubled"
run_demo --reset
cmp -s "$CSS" "$SRC/skin/style.css" || fail "--reset did not restore the skin"
echo ok
