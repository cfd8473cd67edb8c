#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Only missing packages are installed; safe to run on every build.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential make g++ cmake ninja-build pkg-config git
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libexpat1-dev libicu-dev libbrotli-dev libusb-1.0-0-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev uuid-dev
  libgtest-dev libgmock-dev
  # the update feed's trust anchors, embedded at build time
  ca-certificates
  # scanner discovery: in-process mDNS browser
  libavahi-core-dev
  # tools used by tests and benchmarks
  sqlite3 openssl brotli libxml2-utils python3 python3-selenium nodejs
  xvfb xauth webkit2gtk-driver iputils-ping traceroute iproute2 curl
  libfaketime netcat-openbsd procps
  # fuzz targets (libFuzzer): clang 19 compiles the tree's std::expected
  clang-19 libclang-rt-19-dev
  # transfer benchmarks: a fast local HTTP server with PUT (dav module)
  nginx
  # window shell end-to-end tests: the tray over a private session bus, a
  # dialog's text read over the accessibility bus
  dbus-daemon python3-gi at-spi2-core gir1.2-atspi-2.0
  # the window's class (x11-utils: xprop); keys typed by tests (libxtst6);
  # desktop files: icons rendered from one picture, AppStream check, launcher entry check, Debian package with its library dependencies
  libx11-dev x11-utils libxtst6 librsvg2-bin appstream desktop-file-utils dpkg-dev man-db
  # the Debian package checked with Debian's own checker; the hardening of a release build read from its ELF headers
  lintian binutils
  # scanner discovery tests: USB through umockdev, an mDNS responder
  umockdev libumockdev-dev python3-zeroconf
  # renames on a file system without rename flags, as network shares are (FUSE),
  # and on vfat over FUSE (no hard links either, names that ignore case)
  bindfs fuse3 fusefat dosfstools
  # a projects folder on a share that stops answering: the tests' own FUSE file system
  libfuse3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm installs the project-manager test service's packages; some Node.js
# builds carry it inside their nodejs package, Debian's ships it apart.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
