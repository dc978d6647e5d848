#!/usr/bin/env bash
# Builds OrvIPC from this checkout and runs either the two-process demo or every test.
#
#   ./quickstart.sh demo     build the library and the orvipc tool, run `orvipc demo`
#   ./quickstart.sh test     build everything, run every test with ctest
#
# Missing Debian packages are installed with apt-get (as root, or through sudo).
# Settings, all optional, from the environment:
#   ORVIPC_QT_MAJOR=5|6   the Qt to build against (default 5)
#   BUILD_DIR=dir         the build directory (default build, or build-qt6)
#   CMAKE_ARGS="..."      more arguments for the CMake configure step
#   JOBS=n                parallel build and test jobs (default: the number of cores)
set -euo pipefail

usage() {
    echo "usage: $0 demo|test" >&2
    exit 2
}
[ $# -eq 1 ] || usage
mode=$1
case "$mode" in demo|test) ;; *) usage ;; esac

cd "$(dirname "$0")"
qt_major=${ORVIPC_QT_MAJOR:-5}
case "$qt_major" in
    5) packages="cmake make g++ pkg-config qtbase5-dev" ;;
    6) packages="cmake make g++ pkg-config qt6-base-dev" ;;
    *) echo "ORVIPC_QT_MAJOR must be 5 or 6, not '$qt_major'" >&2; exit 2 ;;
esac
# the benchmark's ZeroMQ contender (its ctest case runs with the tests)
[ "$mode" = test ] && packages="$packages libzmq3-dev"
default_build_dir=build
[ "$qt_major" = 6 ] && default_build_dir=build-qt6
build_dir=${BUILD_DIR:-$default_build_dir}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# --- system packages -----------------------------------------------------------------
install_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        # not Debian: we cannot check packages, so check the tools and hope for Qt
        for tool in cmake c++; do
            command -v "$tool" >/dev/null 2>&1 || {
                echo "error: '$tool' not found; install CMake, a C++17 compiler and Qt $qt_major (Core, Network, Test)" >&2
                exit 1
            }
        done
        return
    fi
    local missing=""
    for p in $packages; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return
    echo "==> missing packages:$missing"
    local apt=(apt-get -y -q --no-install-recommends)
    if [ "$(id -u)" = 0 ]; then
        echo "==> installing them with apt-get"
        apt-get -q update && DEBIAN_FRONTEND=noninteractive "${apt[@]}" install $missing
    elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
        echo "==> installing them with sudo apt-get"
        sudo apt-get -q update && sudo DEBIAN_FRONTEND=noninteractive "${apt[@]}" install $missing
    else
        echo "error: these packages are missing and I cannot install them without root:$missing" >&2
        echo "       run: sudo apt-get install$missing" >&2
        exit 1
    fi
}
install_packages

# --- build -----------------------------------------------------------------------------
echo "==> configuring in $build_dir (Qt $qt_major)"
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DORVIPC_QT_MAJOR="$qt_major" ${CMAKE_ARGS:-} >/dev/null

if [ "$mode" = demo ]; then
    echo "==> building the library and the orvipc tool"
    cmake --build "$build_dir" --target orvipc -j "$jobs" >/dev/null
    echo "==> running: $build_dir/tools/orvipc/orvipc demo"
    echo
    exec "$build_dir/tools/orvipc/orvipc" demo
fi

echo "==> building everything"
cmake --build "$build_dir" -j "$jobs" >/dev/null
echo "==> running every test"
cd "$build_dir" && ctest --output-on-failure -j "$jobs"
