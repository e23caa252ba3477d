#!/usr/bin/env bash
# The test command: installs what is missing, builds a plain, an ASan+UBSan and
# a TSan tree, runs every test in each, and checks that a project outside the
# tree builds against the installed package. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=scripts/common.sh
source scripts/common.sh

install_missing_packages

jobs=$(nproc)

configure_and_test() {
    local dir=$1
    shift
    echo "=== ${dir}: configure and build"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j"$jobs"
    echo "=== ${dir}: tests"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure_and_test build
configure_and_test build-asan -DQUORV_SANITIZER=address,undefined -DQUORV_BUILD_BENCHMARKS=OFF
configure_and_test build-tsan -DQUORV_SANITIZER=thread -DQUORV_BUILD_BENCHMARKS=OFF

echo "=== installed package: a consumer project builds against it"
prefix="$root/build/install-check"
rm -rf "$prefix" build/consumer
cmake --install build --prefix "$prefix"
cmake -S tests/consumer -B build/consumer -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/consumer -j"$jobs"
build/consumer/quorv-consumer

echo "=== all tests passed"
