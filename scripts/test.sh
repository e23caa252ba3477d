#!/usr/bin/env bash
# The test command: installs what is missing, builds a plain, an ASan+UBSan and
# a TSan tree, runs every test in each, and checks that a project outside the
# tree builds against the installed package from the README's own snippets.
# Exits non-zero on any failure. It builds in build-test*/ only.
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
    configure_test_tree "$dir" "$@"
    cmake --build "$dir" -j"$jobs"
    echo "=== ${dir}: tests"
    # A tree that finds no test has not tested anything: that is a failure too.
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure_and_test build-test
configure_and_test build-test-asan -DQUORV_SANITIZER=address,undefined -DQUORV_BUILD_BENCHMARKS=OFF
configure_and_test build-test-tsan -DQUORV_SANITIZER=thread -DQUORV_BUILD_BENCHMARKS=OFF

# Prints the first block of language $1 under the README's heading on using the
# installed library, exactly as printed there.
readme_snippet() {
    awk -v fence="\`\`\`$1" '
        /^#+ Using the installed library$/ { after = 1 }
        after && !inside && $0 == fence { inside = 1; next }
        inside && $0 == "```" { exit }
        inside { print }' README.md
}

echo "=== installed package: a consumer project builds against it"
prefix="$root/build-test/install-check"
snippets="$root/build-test/readme-snippets"
rm -rf "$prefix" "$snippets" build-test/consumer
cmake --install build-test --prefix "$prefix"
mkdir -p "$snippets"
readme_snippet cmake >"$snippets/snippet.cmake"
readme_snippet cpp >"$snippets/snippet.cpp"
for snippet in "$snippets/snippet.cmake" "$snippets/snippet.cpp"; do
    [ -s "$snippet" ] || { echo "the README shows no snippet for ${snippet##*.}" >&2; exit 1; }
done
cmake -S tests/consumer -B build-test/consumer -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUORV_README_SNIPPETS="$snippets"
cmake --build build-test/consumer -j"$jobs"
build-test/consumer/app

echo "=== all tests passed"
