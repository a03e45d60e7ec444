#!/bin/sh
# Installs the build into a scratch prefix (cmake --install) or builds the
# Debian package (cpack -G DEB) and unpacks it into a scratch root (dpkg -x),
# then checks the installed files and starts the installed kelmor against a
# scratch home: it must listen and serve the auto-config file.
#
#   installed_tree_test.sh install|deb BUILD_DIR
# Runs inside its own network namespace (netns_run.sh), so port 1121 is free.
set -eu
MODE=$1
BUILD=$2
SCRATCH=$(mktemp -d /tmp/kelmor-dist.XXXXXX)
PID=""
cleanup() {
    [ -n "$PID" ] && kill -9 "$PID" 2>/dev/null
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$SCRATCH/stderr.log" ] && sed 's/^/  kelmor: /' "$SCRATCH/stderr.log" >&2
    exit 1
}

case $MODE in
install)
    PREFIX=$SCRATCH/prefix
    cmake --install "$BUILD" --prefix "$PREFIX" >"$SCRATCH/install.log" 2>&1 ||
        { cat "$SCRATCH/install.log" >&2; fail "cmake --install"; }
    ETC=$PREFIX/etc
    UNIT_EXEC="ExecStart=$PREFIX/bin/kelmor"
    ;;
deb)
    cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH/pkg" >"$SCRATCH/cpack.log" 2>&1 ||
        { cat "$SCRATCH/cpack.log" >&2; fail "cpack -G DEB"; }
    DEB=$(ls "$SCRATCH"/pkg/kelmor_*.deb)
    dpkg-deb -f "$DEB" Depends | grep -q 'libc6' || fail "the package's Depends were not computed"
    dpkg-deb -f "$DEB" Version | grep -qx "$(sed -n 's/^#define KELMOR_VERSION "\(.*\)"/\1/p' "$BUILD/generated/kelmor_version.h")" ||
        fail "the package's version is not the project's"
    dpkg -x "$DEB" "$SCRATCH/root"
    PREFIX=$SCRATCH/root/usr
    ETC=$SCRATCH/root/etc
    UNIT_EXEC="ExecStart=kelmor"
    ;;
*)
    fail "unknown mode $MODE"
    ;;
esac

for f in bin/kelmor share/kelmor/skin/kelmor.ini share/kelmor/skin/proxy2.pac \
         share/kelmor/skin/kelmor.html share/man/man1/kelmor.1 lib/systemd/user/kelmor.service \
         share/icons/hicolor/32x32/apps/kelmor-tray.png \
         share/icons/hicolor/scalable/apps/kelmor-tray.svg; do
    [ -f "$PREFIX/$f" ] || fail "$f is not installed"
done
if [ -f "$BUILD/kelmor-tray" ]; then
    for f in bin/kelmor-tray share/applications/kelmor-tray.desktop; do
        [ -f "$PREFIX/$f" ] || fail "$f is not installed"
    done
    grep -qx 'Exec=kelmor-tray' "$PREFIX/share/applications/kelmor-tray.desktop" ||
        fail "the desktop entry does not start kelmor-tray by itself"
fi
grep -qx 'Exec=kelmor-tray' "$ETC/xdg/autostart/kelmor-tray.desktop" || fail "no autostart entry"
UNIT=$PREFIX/lib/systemd/user/kelmor.service
for line in 'Type=simple' 'Restart=on-failure' "$UNIT_EXEC"; do
    grep -qx "$line" "$UNIT" || fail "kelmor.service lacks $line"
done

"$PREFIX/bin/kelmor" --version | grep -qx "kelmor $(sed -n 's/^#define KELMOR_VERSION "\(.*\)"/\1/p' "$BUILD/generated/kelmor_version.h")" ||
    fail "kelmor --version does not print the project's version"

# The installed program as a new user starts it: from a folder without a
# skin, with a HOME of its own. The first run fills ~/.config/kelmor from the
# installed skin and keeps the archive in ~/.local/share/kelmor.
USER_HOME=$SCRATCH/user
mkdir -p "$USER_HOME" "$SCRATCH/cwd"
(cd "$SCRATCH/cwd" && HOME=$USER_HOME XDG_CONFIG_HOME= XDG_DATA_HOME= KELMOR_HOME= \
    exec "$PREFIX/bin/kelmor") 2>"$SCRATCH/stderr.log" &
PID=$!
i=0
until curl -s -o "$SCRATCH/pac" http://127.0.0.1:1121/proxy2.pac; do
    i=$((i + 1))
    [ $i -lt 150 ] || fail "the installed kelmor did not answer on 127.0.0.1:1121"
    kill -0 "$PID" 2>/dev/null || fail "the installed kelmor ended"
    sleep 0.1
done
cmp -s "$USER_HOME/.config/kelmor/skin/kelmor.ini" "$PREFIX/share/kelmor/skin/kelmor.ini" ||
    fail "the first run did not copy the installed skin into ~/.config/kelmor"
[ -d "$USER_HOME/.local/share/kelmor/log/127.0.0.1" ] || fail "no archive in ~/.local/share/kelmor/log"
grep -q "listening on 127.0.0.1:1121.*, home $USER_HOME/.config/kelmor, log $USER_HOME/.local/share/kelmor/log" \
    "$SCRATCH/stderr.log" || fail "the start-up line does not say where it listens and keeps its files"
grep -q 'PROXY 127.0.0.1:1121' "$SCRATCH/pac" || fail "the auto-config file lacks the proxy's address"
kill -TERM "$PID"
wait "$PID" || true
PID=""
echo "ok: $MODE"
