#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds OrvIPC for Qt 5 and for Qt 6 as the README's install line does (no tests, no
# benchmark), installs both the way users meet them, and builds and runs a consumer per
# Qt major against them, through find_package and through pkg-config.
#
#   check-installs.sh prefix BUILD_BASE   both builds `cmake --install`ed into one prefix
#   check-installs.sh deb BUILD_BASE      `cpack -G DEB` in both builds, the six packages
#                                         installed with dpkg -i (as root) or unpacked
#                                         with dpkg -x into a scratch root (otherwise,
#                                         or with ORVIPC_DEB_INSTALL=extract)
#
# The builds go to BUILD_BASE-qt5 and BUILD_BASE-qt6 and are reused by a second call.
# CMAKE_ARGS adds configure arguments, JOBS sets the build's parallel jobs.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 prefix|deb BUILD_BASE" >&2; exit 2; }
mode=$1
base=$2
case "$mode" in prefix|deb) ;; *) echo "usage: $0 prefix|deb BUILD_BASE" >&2; exit 2 ;; esac

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
work=$(mktemp -d)
log=$work/log
installed_debs=""
cleanup() {
    if [ -n "$installed_debs" ]; then
        echo "--- removing the packages again:$installed_debs"
        # shellcheck disable=SC2086
        dpkg -P $installed_debs >/dev/null || echo "warning: could not remove$installed_debs" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [ -s "$log" ] && tail -n 40 "$log" >&2
    exit 1
}
ok() { echo "ok: $*"; }

# --- the two builds --------------------------------------------------------------------
for qt in 5 6; do
    build=$base-qt$qt
    # Qt 6 is chosen through the environment, as quickstart.sh does, not with -D
    # shellcheck disable=SC2086
    ORVIPC_QT_MAJOR=$qt cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
        -DORVIPC_BUILD_TESTS=OFF -DORVIPC_BUILD_BENCH=OFF ${CMAKE_ARGS:-} >"$log" 2>&1 \
        || fail "configure of the Qt $qt build"
    grep -Eq "^-- OrvIPC: building against Qt $qt\.[0-9]+\.[0-9]+$" "$log" \
        || fail "the Qt $qt configure step does not say 'OrvIPC: building against Qt $qt.x.y'"
    cmake --build "$build" -j "$jobs" >"$log" 2>&1 || fail "build of the Qt $qt build"
done
ok "Qt 5 and Qt 6 builds, each announced at configure time"

# a build folder keeps its Qt major: asked for the other one, its configure step fails,
# says so, and leaves the folder as it was
for qt in 5 6; do
    other=$(( qt == 5 ? 6 : 5 ))
    if ORVIPC_QT_MAJOR=$other cmake -S "$source_dir" -B "$base-qt$qt" >"$log" 2>&1; then
        fail "the Qt $qt build folder configured again for Qt $other"
    fi
    tr -s ' \n' ' ' <"$log" | grep -q "is set up for Qt $qt, but ORVIPC_QT_MAJOR=$other in the environment asks for Qt $other" \
        || fail "the Qt $qt build folder asked for Qt $other does not say why it stops"
    ORVIPC_QT_MAJOR=$qt cmake -S "$source_dir" -B "$base-qt$qt" >"$log" 2>&1 \
        || fail "the Qt $qt build folder does not configure again after the refusal"
    grep -Eq "^-- OrvIPC: building against Qt $qt\.[0-9]+\.[0-9]+$" "$log" \
        || fail "the Qt $qt build folder is no longer set up for Qt $qt"
done
ok "a build folder asked for the other Qt major refuses and stays as it was"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$base-qt5/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $base-qt5/CMakeCache.txt"

# names by Qt major: CMake package, pkg-config module, library, tool (read as ${!name})
# shellcheck disable=SC2034
package_5=OrvIPC     pc_5=orvipc     lib_5=libOrvIPC.so.1     tool_5=orvipc
# shellcheck disable=SC2034
package_6=OrvIPC-qt6 pc_6=orvipc-qt6 lib_6=libOrvIPC-qt6.so.1 tool_6=orvipc-qt6

# checks that an executable loads the given OrvIPC library from libdir and only the given Qt
check_links() {
    local binary=$1 qt=$2 libdir=$3 lib=lib_$2 other loaded
    other=$(( qt == 5 ? 6 : 5 ))
    ldd "$binary" >"$log" 2>&1 || fail "ldd $binary"
    loaded=$(awk -v lib="${!lib}" '$1 == lib { print $3 }' "$log")
    if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$libdir/${!lib}")" ]; then
        fail "$binary does not load ${!lib} from $libdir"
    fi
    grep -q "libQt${qt}Core" "$log" || fail "$binary does not load Qt $qt"
    if grep -q "libQt${other}Core" "$log"; then fail "$binary loads Qt $other too"; fi
}

# consumers <label> <CMAKE_PREFIX_PATH or empty> <pkg-config dir or empty> <libdir>
consumers() {
    local label=$1 prefix_path=$2 pc_dir=$3 libdir=$4 qt other
    for qt in 5 6; do
        other=$(( qt == 5 ? 6 : 5 ))
        local package=package_$qt pc=pc_$qt wrong=package_$other dir order after
        # the project finds its own Qt before OrvIPC, or only after it
        for order in before after; do
            after=$([ $order = after ] && echo ON || echo OFF)
            # a project that uses Qt $qt and finds its OrvIPC
            dir=$work/$label-cmake-qt$qt-$order
            cmake -S "$here/consumer" -B "$dir" ${prefix_path:+-DCMAKE_PREFIX_PATH=$prefix_path} \
                -DORVIPC_PACKAGE="${!package}" -DCONSUMER_QT_MAJOR=$qt -DCONSUMER_QT_AFTER=$after >"$log" 2>&1 \
                || fail "$label: find_package(${!package}) in a Qt $qt project (Qt found $order it)"
            cmake --build "$dir" >"$log" 2>&1 || fail "$label: build of the Qt $qt CMake consumer"
            "$dir/consumer" >"$log" 2>&1 || fail "$label: the Qt $qt CMake consumer"
            check_links "$dir/consumer" $qt "$libdir"
            ok "$label: Qt $qt consumer through find_package(${!package}), Qt found $order it"

            # the same project finding the other major's package stops at find_package
            # (or, when its own Qt comes later, at that Qt's find_package) and says why,
            # naming both majors
            dir=$work/$label-wrong-qt$qt-$order
            if cmake -S "$here/consumer" -B "$dir" ${prefix_path:+-DCMAKE_PREFIX_PATH=$prefix_path} \
                   -DORVIPC_PACKAGE="${!wrong}" -DCONSUMER_QT_MAJOR=$qt -DCONSUMER_QT_AFTER=$after >"$log" 2>&1; then
                fail "$label: a Qt $qt project found find_package(${!wrong}) (built against Qt $other), Qt found $order it"
            fi
            # CMake wraps the message: compare it as one line
            local said
            said=$(tr -s ' \n' ' ' <"$log")
            grep -q "built against Qt $other, but this project uses Qt $qt: for Qt $qt use find_package(${!package})" <<<"$said" \
                || fail "$label: the wrong-major failure (Qt found $order OrvIPC) does not name both Qt majors"
            if grep -q "already defined" "$log"; then fail "$label: the wrong major reached Qt's own files"; fi
            ok "$label: a Qt $qt project that finds ${!wrong}, Qt found $order it, is told to use find_package(${!package})"
        done

        # pkg-config: its flags alone compile and link; the library is found at run time
        # through the loader's path (the prefix may lie outside it)
        local flags
        flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs "${!pc}") \
            || fail "$label: pkg-config --cflags --libs ${!pc}"
        [ "$(PKG_CONFIG_PATH=$pc_dir pkg-config --modversion "${!pc}")" = "$version" ] \
            || fail "$label: pkg-config --modversion ${!pc} is not $version"
        # shellcheck disable=SC2086
        c++ "$here/consumer/main.cpp" -o "$work/$label-pc-qt$qt" $flags >"$log" 2>&1 \
            || fail "$label: compile with \`pkg-config --cflags --libs ${!pc}\` alone"
        LD_LIBRARY_PATH=$libdir "$work/$label-pc-qt$qt" >"$log" 2>&1 \
            || fail "$label: the Qt $qt pkg-config consumer"
        LD_LIBRARY_PATH=$libdir check_links "$work/$label-pc-qt$qt" $qt "$libdir"
        ok "$label: Qt $qt consumer through pkg-config ${!pc}"
    done
}

# tools <label> <bindir>: each installed tool runs, from its own RPATH, and knows its version
tools() {
    local label=$1 bindir=$2 qt
    for qt in 5 6; do
        local tool=tool_$qt
        [ "$(env -u LD_LIBRARY_PATH "$bindir/${!tool}" --version)" = "orvipc $version" ] \
            || fail "$label: ${!tool} --version is not 'orvipc $version'"
        env -u LD_LIBRARY_PATH timeout 120 "$bindir/${!tool}" demo >"$log" 2>&1 \
            || fail "$label: ${!tool} demo"
    done
    ok "$label: orvipc and orvipc-qt6 run and say version $version"
}

multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$base-qt5/CMakeCache.txt")

if [ "$mode" = prefix ]; then
    prefix=$work/prefix
    for qt in 5 6; do
        rm -f "$base-qt$qt/install_manifest.txt"
        cmake --install "$base-qt$qt" --prefix "$prefix" >"$log" 2>&1 || fail "install of the Qt $qt build"
    done
    # the second install must not have replaced a file of the first
    shared=$(comm -12 <(sort "$base-qt5/install_manifest.txt") <(sort "$base-qt6/install_manifest.txt"))
    [ -z "$shared" ] || fail "files installed by both builds:
$shared"
    ok "one prefix holds both installs, no file shared"
    consumers prefix "$prefix" "$prefix/$multiarch/pkgconfig" "$prefix/$multiarch"
    tools prefix "$prefix/bin"
    exit 0
fi

# --- Debian packages -------------------------------------------------------------------
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"
debs=$work/debs
for qt in 5 6; do
    (cd "$base-qt$qt" && cpack -G DEB -B "$debs/qt$qt") >"$log" 2>&1 || fail "cpack -G DEB in the Qt $qt build"
done
rm -rf "$debs"/qt?/_CPack_Packages
expect_5="liborvipc-dev liborvipc1 orvipc-tools"
expect_6="liborvipc-qt6-1 liborvipc-qt6-dev orvipc-qt6-tools"
all_debs=""
for qt in 5 6; do
    names=$(for f in "$debs/qt$qt"/*.deb; do dpkg-deb -f "$f" Package; done | sort | xargs)
    expect=expect_$qt
    [ "$names" = "${!expect}" ] || fail "Qt $qt packages: '$names', expected '${!expect}'"
    all_debs="$all_debs $(echo "$debs/qt$qt"/*.deb)"
done
depends() { dpkg-deb -f "$(ls "$debs"/qt?/"$1"_*.deb)" Depends; }
check_depends() {
    local package=$1; shift
    local deps want
    deps=$(depends "$package")
    for want in "$@"; do
        grep -Eq "(^|, )$want( |,|$)" <<<"$deps" || fail "$package depends on '$deps', not on $want"
    done
}
check_depends liborvipc1 libqt5core5a libqt5network5 libc6
check_depends liborvipc-dev "liborvipc1 \(= $version\)" qtbase5-dev
check_depends orvipc-tools "liborvipc1 \(= $version\)"
check_depends liborvipc-qt6-1 libqt6core6 libqt6network6 libc6
check_depends liborvipc-qt6-dev "liborvipc-qt6-1 \(= $version\)" qt6-base-dev
check_depends orvipc-qt6-tools "liborvipc-qt6-1 \(= $version\)"
# every package says its licence, and none shares a file with another
for f in $all_debs; do
    dpkg-deb -c "$f" | grep -q "/usr/share/doc/$(dpkg-deb -f "$f" Package)/copyright$" \
        || fail "$(basename "$f") has no copyright file"
    [ "$(dpkg-deb -f "$f" Version)" = "$version" ] || fail "$(basename "$f") is not version $version"
done
shared=$(for f in $all_debs; do dpkg-deb -c "$f" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
[ -z "$shared" ] || fail "files in more than one package:
$shared"
ok "packages:$(for f in $all_debs; do printf ' %s' "$(dpkg-deb -f "$f" Package)"; done), dependencies and licence right"

if [ "$(id -u)" = 0 ] && [ "${ORVIPC_DEB_INSTALL:-}" != extract ]; then
    # packages installed before are the machine's own business: leave them alone
    for p in $expect_5 $expect_6; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q " installed$"; then
            fail "$p is installed already; remove it, or set ORVIPC_DEB_INSTALL=extract"
        fi
    done
    # shellcheck disable=SC2086
    dpkg -i $all_debs >"$log" 2>&1 || fail "dpkg -i of the packages"
    installed_debs="$expect_5 $expect_6"
    ok "dpkg -i installed all six"
    # nothing points the consumers at the packages: they are where the system looks
    consumers installed "" "" "/usr/$multiarch"
    tools installed /usr/bin
else
    root=$work/root
    for f in $all_debs; do dpkg-deb -x "$f" "$root"; done
    ok "dpkg -x unpacked all six into a scratch root"
    consumers unpacked "$root/usr" "$root/usr/$multiarch/pkgconfig" "$root/usr/$multiarch"
    tools unpacked "$root/usr/bin"
fi
