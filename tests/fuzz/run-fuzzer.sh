#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes one target for a given time: builds the libFuzzer binaries (clang-14, ASan+UBSan)
# in build-fuzz/ if needed, works on a copy of the committed corpus in build-fuzz/corpus/,
# and leaves any crashing input in build-fuzz/findings/.
#   tests/fuzz/run-fuzzer.sh payload|frame [seconds=60] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: run-fuzzer.sh payload|frame [seconds] [libFuzzer flags...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-14}
cc=${FUZZ_CC:-clang-14}
if ! command -v "$cxx" >/dev/null 2>&1 \
        || ! compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    echo "error: $cxx and libclang-rt-14-dev are needed (apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIPC_FUZZ=ON \
        "-DORVIPC_SANITIZE=address;undefined" -DORVIPC_BUILD_TOOLS=OFF -DORVIPC_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${JOBS:-2}" --target "fuzz_$target" >/dev/null
binary=$(find "$build/tests/fuzz" -type f -name "fuzz_$target" -perm -u+x | head -n 1)
mkdir -p "$build/corpus/$target" "$build/findings/$target"
cp -n "tests/fuzz/corpus/$target"/* "$build/corpus/$target/"
ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$target/" "$@" "$build/corpus/$target"
