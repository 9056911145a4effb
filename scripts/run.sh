#!/usr/bin/env bash
# Sets the machine up, builds the standalone program (optimised) and starts it. Arguments are
# passed on to the program.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target torvalune_plugin_Standalone
exec "$root/build/release/src/plugin/torvalune_plugin_artefacts/RelWithDebInfo/Standalone/Vornhale Halvestra" "$@"
