#!/usr/bin/env bash
# Installs the Debian packages the project needs; only missing ones, so it is
# safe to run on every build.
#
#   install-deps.sh          what building and running the program need
#                            (scripts/run.sh, make build / run / package)
#   install-deps.sh --test   that and what the tests, the fuzz targets and the
#                            benchmarks add (scripts/test.sh, make test)
#   install-deps.sh --list [--test]   print the list instead of installing
#
# No install starts a system service: the tests run their servers (nginx) as
# processes of their own, and a lab's PC gets no web server from building.
set -euo pipefail

RUN_PACKAGES=(
  # toolchain (build-essential brings dpkg-dev for make package's library
  # dependencies; file lets CPack read them)
  build-essential make g++ cmake ninja-build pkg-config file
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libexpat1-dev libicu-dev libbrotli-dev libusb-1.0-0-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev uuid-dev libx11-dev
  # the update feed's trust anchors, embedded at build time
  ca-certificates
  # scanner discovery: in-process mDNS browser
  libavahi-core-dev
  # the launcher icons, rendered from one picture at build time
  librsvg2-bin
  # what `pellam check` starts
  iputils-ping traceroute openssl
)

TEST_PACKAGES=(
  git libgtest-dev libgmock-dev
  # tools used by tests and benchmarks; both route tracers of `pellam check`
  sqlite3 brotli libxml2-utils python3 python3-selenium nodejs
  xvfb xauth webkit2gtk-driver iputils-tracepath iproute2 curl
  libfaketime netcat-openbsd procps
  # fuzz targets (libFuzzer): clang 19 compiles the tree's std::expected
  clang-19 libclang-rt-19-dev
  # transfer benchmarks: a fast local HTTP server with PUT (dav module)
  nginx
  # window shell end-to-end tests: the tray over a private session bus, a
  # dialog's text read over the accessibility bus
  dbus-daemon python3-gi at-spi2-core gir1.2-atspi-2.0
  # GTK's settings backend, whose warnings (no session bus to save to) are
  # the GLib messages of the stopped standard error test
  dconf-gsettings-backend
  # the window's id under Wayland, read on a headless Weston that the test
  # starts itself (ships no service)
  weston
  # the window's class (x11-utils: xprop); keys typed by tests (libxtst6);
  # desktop files: AppStream check, launcher entry check, manual page
  x11-utils libxtst6 appstream desktop-file-utils man-db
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

# Packages whose Debian service is a server the tests do not want: when this
# script installs one, the service is not started at boot either.
NO_SERVICE=(nginx)

with_tests=0
list_only=0
for a in "$@"; do
  case "$a" in
    --test) with_tests=1 ;;
    --list) list_only=1 ;;
    *) echo "install-deps: unknown argument $a (--test, --list)" >&2; exit 2 ;;
  esac
done
PACKAGES=("${RUN_PACKAGES[@]}")
if ((with_tests)); then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
if ((list_only)); then
  printf '%s\n' "${PACKAGES[@]}"
  if ((with_tests)); then echo npm; fi
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
# npm installs the project-manager test service's packages; some Node.js
# builds carry it inside their nodejs package, Debian's ships it apart.
if ((with_tests)) && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if ((${#missing[@]} == 0)); then exit 0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d before they
# start a service; 101 means "not now". Ours stands for this install only and
# goes even when the install fails; one that already says 101 is left as it is.
POLICY=/usr/sbin/policy-rc.d
SAVED=/usr/sbin/policy-rc.d.pellam-saved
placed=0
restore_policy() {
  if ((placed)); then
    $SUDO rm -f "$POLICY"
    if [ -e "$SAVED" ]; then $SUDO mv "$SAVED" "$POLICY"; fi
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT TERM
# A run killed before it could put an earlier policy back.
if [ -e "$SAVED" ] && [ ! -e "$POLICY" ]; then $SUDO mv "$SAVED" "$POLICY"; fi
refuses=0
if [ -x "$POLICY" ]; then
  rc=0
  "$POLICY" pellam-install-deps start >/dev/null 2>&1 || rc=$?
  if [ "$rc" -eq 101 ]; then refuses=1; fi
fi
if ((!refuses)); then
  if [ -e "$POLICY" ]; then $SUDO mv "$POLICY" "$SAVED"; fi
  placed=1
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts during its install.\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi

new_servers=()
for p in "${NO_SERVICE[@]}"; do
  for m in "${missing[@]}"; do
    if [ "$m" = "$p" ]; then new_servers+=("$p"); fi
  done
done

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Nor at the next boot, for a server this run brought (an administrator's
# own nginx stays as it was).
for s in "${new_servers[@]}"; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --quiet "$s.service" >/dev/null 2>&1 || true; fi
  if [ -e "/etc/init.d/$s" ] && command -v update-rc.d >/dev/null 2>&1; then
    $SUDO update-rc.d "$s" disable >/dev/null 2>&1 || true
  fi
done
