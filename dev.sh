#!/usr/bin/env bash
# The project's whole set-up, build and checks, for a Debian 12 machine (as
# root: it installs what is missing with apt-get).
#   ./dev.sh demo    build, then convert the sample image and show the result
#   ./dev.sh check   build, lint, then run the whole test suite (also under
#                    ASan/UBSan, and the Windows build under Wine)
#   ./dev.sh lint    clang-format and clang-tidy (.clang-tidy) on the sources
#   ./dev.sh package build, then the Debian package build/tessaly_VERSION_amd64.deb
#                    (and the Windows zip in build-windows/)
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake ninja-build g++ pkg-config clang-format clang-tidy
  libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev qt6-base-dev
  libvmdk1 qemu-utils python3-vmdkstream xvfb xauth xdotool xclip time e2fsprogs
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev make
  lintian bash-completion man-db unzip xz-utils libarchive-dev libexpat1-dev gddrescue locales
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# build PRESET: configure and build one of CMakePresets.json's presets.
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

# The sources as .clang-format writes them, and .clang-tidy's checks on
# them, with the default preset's compile commands.
lint() {
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
  # clang finds gcc's own headers (libbacktrace's) only where told.
  local gcc_include
  gcc_include=$(dirname "$(g++ -print-file-name=include/backtrace.h)")
  run-clang-tidy -p build -quiet -j 2 -extra-arg=-isystem"$gcc_include" "$PWD/src/" "$PWD/tests/" \
    > build/clang-tidy.log 2>&1 || { cat build/clang-tidy.log; return 1; }
  echo "lint: clang-format and clang-tidy found nothing"
}

case "${1:-}" in
  demo)
    install_missing
    build default
    bin=build/bin
    out=build/demo
    mkdir -p "$out"
    echo "== size of examples/sample.vmdk"
    "$bin/tessaly-cli" size examples/sample.vmdk
    echo "== convert examples/sample.vmdk -> $out/sample.dd"
    "$bin/tessaly-cli" convert examples/sample.vmdk -o "$out/sample.dd"
    echo "== SHA-256 of the raw image (expected $(cat examples/sample.sha256))"
    sha256sum "$out/sample.dd"
    ;;
  package)
    install_missing
    build default
    (cd build && cpack)
    build windows
    (cd build-windows && cpack)
    ;;
  lint)
    install_missing
    build default
    lint
    ;;
  check)
    install_missing
    build default
    lint
    ctest --preset default
    build asan
    ctest --preset asan
    # The Windows build, cross-compiled, its tests run under Wine.
    build windows
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot --init
    ctest --preset windows
    ;;
  *)
    echo "usage: $0 demo|check|lint|package" >&2
    exit 2
    ;;
esac
