#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build/fuzz) and runs them.
#   scripts/fuzz.sh [seconds] [target...]   fuzz every target (or the named ones, e.g. Ctl1 Wav)
#                                           for the given time each (default 60 s), on a scratch
#                                           copy of its seed corpus, so the committed corpus does
#                                           not grow; TORVALUNE_FUZZ_JOBS targets run at once
#                                           (default 1). Crashing inputs are kept in
#                                           build/fuzz/artifacts.
#   scripts/fuzz.sh --seeds [target...]     run each target once over its committed corpus: a
#                                           fixed regression run, as CI does.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seeds=0
seconds=60
if [ "${1:-}" = "--seeds" ]; then
  seeds=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
parallel="${TORVALUNE_FUZZ_JOBS:-1}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVALUNE_BUILD_FUZZ=ON -DTORVALUNE_SANITIZE=OFF -DTORVALUNE_BUILD_TESTS=OFF \
  -DTORVALUNE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target torvalune_fuzz_all >"$build/build.log" 2>&1 \
  || { tail -n 40 "$build/build.log"; echo "[fuzz] the fuzz build failed" >&2; exit 1; }

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for exe in "$build"/fuzz/torvalune_fuzz_*; do
    names+=("${exe##*/torvalune_fuzz_}")
  done
fi

corpus_of() {
  local dir
  dir="$(find "$root/fuzz" -type d -path "*/corpus/$1" -print -quit)"
  [ -n "$dir" ] || { echo "[fuzz] no corpus folder fuzz/<subsystem>/corpus/$1" >&2; return 1; }
  echo "$dir"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# The targets write their inputs as files under the temporary folder; libFuzzer may end a process
# without running its exit handlers, so that folder is one of ours, removed at the end.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp"
export TMPDIR="$scratch/tmp"

if [ "$seeds" -eq 1 ]; then
  for name in "${names[@]}"; do
    corpus="$(corpus_of "$name")"
    echo "[fuzz] $name over $(find "$corpus" -type f | wc -l) seeds"
    "$build/fuzz/torvalune_fuzz_$name" -runs=0 "$corpus" >"$build/seeds-$name.log" 2>&1 \
      || { cat "$build/seeds-$name.log"; echo "[fuzz] $name failed on its seed corpus" >&2; exit 1; }
  done
  exit 0
fi

mkdir -p "$build/artifacts" "$build/logs"

run_one() {
  local name="$1" corpus log
  corpus="$(corpus_of "$name")"
  mkdir -p "$scratch/$name"
  cp -r "$corpus"/. "$scratch/$name/"
  log="$build/logs/$name.log"
  local status=0
  "$build/fuzz/torvalune_fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$scratch/$name" >"$log" 2>&1 || status=$?
  local done
  done="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  if [ "$status" -ne 0 ]; then
    echo "[fuzz] $name FAILED (see $log)"
    return 1
  fi
  echo "[fuzz] $name: ${done:-no final line} (log $log)"
}

failed=0
running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
