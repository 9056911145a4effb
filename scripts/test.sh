#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test: first an optimised build, then a
# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then a ThreadSanitizer build
# that runs the tests labelled "concurrency".
#   scripts/test.sh            all three builds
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

  echo "[test] thread sanitizer build (concurrency tests)"
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVALUNE_TSAN=ON -DTORVALUNE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/tsan" -j "$jobs"
  # --no-tests=error: a label that matches nothing must fail, not pass silently.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build/tsan" -L concurrency --no-tests=error --output-on-failure -j "$jobs"
fi
echo "[test] all tests passed"
