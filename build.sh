#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing, builds, and
#   ./build.sh test   runs the whole test suite (ctest; needs root for its
#                     private mount namespaces and throwaway MariaDB servers)
#   ./build.sh run    the main job: the three daemons at work on a throwaway
#                     MariaDB of their own, and what they did
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake make pkgconf libmariadb-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev mariadb-server mariadb-client openssl util-linux
          systemd)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)"
}

case "${1:-}" in
  test)
    install_missing
    build
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  run)
    install_missing
    build
    # Needs root: a throwaway MariaDB and private mount namespaces, as in the tests.
    build/tools/velmoor_demo
    ;;
  *)
    echo "usage: $0 test|run" >&2
    exit 2
    ;;
esac
