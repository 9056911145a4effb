#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test: first an optimised build, then a
# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then the clang libFuzzer
# targets once over their committed seed corpora (a fixed run, no fuzzing).
#   scripts/test.sh            both builds
#   scripts/test.sh --quick    the optimised build only
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash "$root/scripts/setup.sh"

run_ctest() {
  local dir="$1"
  # Editor tests need a display; give them a virtual one when there is none.
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

echo "[test] include direction"
python3 "$root/scripts/check_includes.py"

echo "[test] optimised build"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$jobs"
run_ctest "$root/build/release"

if [ "$quick" -eq 0 ]; then
  echo "[test] sanitizer build"
  cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTORVALUNE_SANITIZE=ON -DTORVALUNE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$root/build/asan"

  echo "[test] fuzz targets over their seed corpora"
  bash "$root/scripts/fuzz.sh" --seeds
fi
echo "[test] all tests passed"
