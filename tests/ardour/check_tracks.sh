#!/usr/bin/env bash
# Plays a lead through the built VST3 plug-in inside Ardour, headless, on a mono and on a stereo
# track, and checks that each track's output sounds at the level the plug-in gives the same lead
# in-process (within 1 dB).
#   check_tracks.sh <Vornhale Halvestra.vst3> <torvalune_vst3_host>
# Needs Debian's ardour and jackd2 (scripts/setup.sh). Everything runs under a private HOME with
# a JACK dummy server of its own; every process it starts is stopped by its id.
set -euo pipefail

bundle="$(cd "$1" && pwd)"
reference_host="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
hz=220
peak_db=-12
plugin_name="Vornhale Halvestra"

fail() { printf 'FAIL %s\n' "$*"; exit 1; }

scanner="$(ls /usr/lib/ardour*/ardour-vst3-scanner* 2>/dev/null | head -n 1 || true)"
lua_tool="$(ls /usr/bin/ardour*-lua 2>/dev/null | head -n 1 || true)"
[ -n "$scanner" ] || fail "Ardour's ardour-vst3-scanner is missing: run scripts/setup.sh (Debian package ardour)."
[ -n "$lua_tool" ] || fail "Ardour's headless Lua tool (ardour*-lua) is missing: run scripts/setup.sh."
command -v jackd >/dev/null || fail "jackd is missing: run scripts/setup.sh (Debian package jackd2)."
[ -d "$bundle" ] || fail "no VST3 bundle at $bundle"

work="$(mktemp -d "${TMPDIR:-/tmp}/torvalune-ardour.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export JACK_NO_AUDIO_RESERVATION=1
mkdir -p "$HOME/.vst3"
unset DISPLAY WAYLAND_DISPLAY

# The Lua tool reads the VST3 cache and never scans; it trusts a cache newer than the bundle.
cp -r "$bundle" "$HOME/.vst3/"
find "$HOME/.vst3" -exec touch -d '-1 hour' {} +
LD_LIBRARY_PATH="$(dirname "$scanner")" "$scanner" -q "$HOME/.vst3/$(basename "$bundle")" > "$work/scan.log" 2>&1 \
  || { cat "$work/scan.log"; fail "the VST3 scanner refused the bundle"; }

# The in-process reference: the same lead through the same bundle, loaded by the framework's host.
reference="$("$reference_host" --lead-peak "$bundle" "$hz" "$peak_db" | sed -n 's/^lead-peak-db //p')"
[ -n "$reference" ] || fail "no in-process reference level"
echo "in-process lead peak: $reference dBFS"

server="torvalune-$$"
jackd --no-realtime -t 20000 -n "$server" -d dummy -r 48000 -p 1024 > "$work/jackd.log" 2>&1 &
pids+=("$!")
export JACK_DEFAULT_SERVER="$server"
jack_wait -s "$server" -w -t 20 > /dev/null 2>&1 || { cat "$work/jackd.log"; fail "the JACK dummy server did not start"; }

TORVALUNE_ARDOUR_SESSION="$work/session" TORVALUNE_ARDOUR_PLUGIN="$plugin_name" TORVALUNE_ARDOUR_HZ="$hz" \
  TORVALUNE_ARDOUR_PEAK_DB="$peak_db" "$lua_tool" "$here/tracks.lua" > "$work/ardour.log" 2>&1 &
lua_pid="$!"
pids+=("$lua_pid")
# Ardour's session takes a few seconds; 90 s means it hangs.
for _ in $(seq 1 900); do
  kill -0 "$lua_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$lua_pid" 2>/dev/null; then
  cat "$work/ardour.log"
  fail "Ardour's session did not finish within 90 s"
fi
status=0
wait "$lua_pid" || status=$?
grep -E '^(peak|Error)' "$work/ardour.log" || true
[ "$status" -eq 0 ] || { cat "$work/ardour.log" "$work/jackd.log"; fail "Ardour's session script failed (status $status)"; }

failures=0
for track in mono stereo; do
  line="$(grep -E "^peak $track " "$work/ardour.log" || true)"
  [ -n "$line" ] || { echo "FAIL no level from the $track track"; failures=$((failures + 1)); continue; }
  level="${line##* }"
  if awk -v a="$level" -v b="$reference" 'BEGIN { d = a - b; exit !(a > -90 && d <= 1 && d >= -1) }'; then
    echo "ok   $track track: $level dBFS against $reference dBFS in-process"
  else
    echo "FAIL $track track: $level dBFS against $reference dBFS in-process (allowed 1 dB)"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  grep -vE '^(MIDI Clock|MTC) in new MIDI buffer' "$work/ardour.log" | tail -n 40
  tail -n 20 "$work/jackd.log"
  exit 1
fi
echo "all checks passed"
