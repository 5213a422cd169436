#!/usr/bin/env bash
# Renders the main window offscreen into docs/main-window.png: builds the UI
# test program and runs its picture case, which logs in, lets the status timer
# start the library server in SIMULATION, connects a client and grabs the
# window. Needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVI_BUILD_DIR:-build/render}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_UI=ON >/dev/null
cmake --build "$build" --target test_ui -j"$(nproc)"
mkdir -p docs
export QT_QPA_PLATFORM=offscreen
TAVI_MAIN_WINDOW_PNG="$PWD/docs/main-window.png" \
  "$build/tests/test_ui" --gtest_filter='MainWindowPicture.*'
echo "Wrote docs/main-window.png"
