#!/usr/bin/env bash
# KiV's two developer commands, for a fresh Debian machine (as root, or with sudo):
#   ./dev.sh start   install what is missing, build, and start KiV
#   ./dev.sh test    install what is missing, check the formatting, build with warnings as
#                    errors, run every test, check the engine's scalar build against the
#                    fingerprinted runs, build and check the Debian packages, then run the
#                    tests again under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

# What building and starting KiV and kiv-run needs.
start_packages=(
  cmake make g++ pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-svg-dev fonts-dejavu-core
  libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libnlopt-cxx-dev libboost-dev
)
# What the tests, the benchmarks and the packages add.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool openbox wmctrl imagemagick poppler-utils locales
  help2man desktop-file-utils appstream dpkg-dev lintian clang-format
  python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pytest
  python3-dask python3-distributed time
)

# install_missing PACKAGE...
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# The tests check that every output is the same under a German locale (decimal comma).
generate_test_locale() {
  locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo[@]}" locale-gen >/dev/null
}

# Every C++ file of ours as clang-format would write it (.clang-format at the root).
check_format() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

# The build's parallelism: JOBS from the environment, or every core.
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS=$jobs: expected a whole number from 1 on" >&2
  exit 2
fi

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "${1:-}" in
  start)
    install_missing "${start_packages[@]}"
    build build/release -DKIV_TESTS=OFF -DKIV_BENCH=OFF
    exec build/release/kiv
    ;;
  test)
    install_missing "${start_packages[@]}" "${test_packages[@]}"
    generate_test_locale
    check_format
    build build/release -DKIV_WERROR=ON -DKIV_TESTS=ON -DKIV_BENCH=ON
    (cd build/release && ctest --output-on-failure -j "$jobs")
    # Without Qt and with the engine's scalar loops (no SSE2): the model, the engine, the
    # analysis layer and the Python module build and pass their tests, and the fingerprinted
    # runs keep their bits.
    build build/scalar -DKIV_SCALAR=ON -DKIV_GUI=OFF -DKIV_BENCH=OFF -DKIV_WERROR=ON
    (cd build/scalar && ctest --output-on-failure -j "$jobs")
    # The packages, checked by lintian, and the same bytes when made twice from one commit.
    (cd build/release && export SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)" &&
      rm -rf ./*.deb first-pack && cpack >/dev/null && lintian --fail-on error ./*.deb &&
      mkdir first-pack && mv ./*.deb first-pack/ && cpack >/dev/null &&
      for deb in ./*.deb; do cmp "$deb" "first-pack/$deb"; done && rm -rf first-pack)
    build build/sanitize -DKIV_SANITIZE=ON -DKIV_BENCH=OFF -DKIV_WERROR=ON
    (cd build/sanitize &&
      LSAN_OPTIONS="suppressions=$PWD/../../tests/lsan.supp" ctest --output-on-failure -j "$jobs")
    ;;
  *)
    echo "usage: $0 start | test" >&2
    exit 2
    ;;
esac
