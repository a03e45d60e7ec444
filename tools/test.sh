#!/usr/bin/env bash
# Installs what the tests need (Debian packages, npm packages for the browser
# tests), builds with warnings as errors and the address and undefined-behaviour
# sanitizers, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

PACKAGES=(cmake g++ make clang-format libgtest-dev libgmock-dev python3 curl iproute2 util-linux
          chromium nodejs libgtk-3-dev libayatana-appindicator3-dev
          xvfb tint2 trayer xdotool x11-apps x11-utils imagemagick dbus-daemon libglib2.0-bin
          fonts-ipafont-gothic dpkg-dev libssl-dev openssl libnss3-tools
          libsqlite3-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f tests/browser/package.json ]; then
  (cd tests/browser && { [ -d node_modules ] || npm ci --no-audit --no-fund; })
fi

# The sources follow the root .clang-format; a change that does not fails here.
./tools/check_format.sh

BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKELMOR_WERROR=ON -DKELMOR_SANITIZE=ON
cmake --build "$BUILD" -j "$(nproc)"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)"
