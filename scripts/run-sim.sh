#!/usr/bin/env bash
# Installs what is needed, builds the daemon (Release) and starts it in
# SIMULATION on its embedded defaults. With no display it runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_TESTS=OFF
cmake --build build/release --target TaviBoxEcatDaemon -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec ./build/release/TaviBoxEcatDaemon --simulation "$@"
