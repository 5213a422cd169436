#!/usr/bin/env bash
# Renders the README's pictures offscreen into docs/: builds the UI test
# program and runs its picture cases, each in its own process:
#   main-window.png   a SIMULATION daemon after the login, with a client library
#                     that reads device 0's emulated network and switches it to
#                     OP (slave rows, status rows, log lines);
#   network-page.png  a RUNTIME daemon with a master device bound as device 0,
#                     on the network page;
#   slave-page.png    the same device on the slave page, a slave in error in red.
# Needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVI_BUILD_DIR:-build/render}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_UI=ON >/dev/null
cmake --build "$build" --target test_ui TaviBoxEcatDaemon -j5
mkdir -p docs
export QT_QPA_PLATFORM=offscreen
export TAVI_PICTURE_DIR="$PWD/docs"
for picture in ASimulationDaemonWithAClientFeedingDevice0 TheNetworkAndSlavePagesOfABoundDeviceWithASlaveInError; do
  "$build/tests/test_ui" --gtest_filter="MainWindowPicture.$picture"
done
echo "Wrote docs/main-window.png, docs/network-page.png and docs/slave-page.png"
