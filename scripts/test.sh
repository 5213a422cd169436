#!/usr/bin/env bash
# Installs what is needed, builds the whole test suite (Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it with ctest, then
# compiles the benchmarks in a Release build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/debug-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=ON
cmake --build build/debug-asan -j"$jobs"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/debug-asan && ctest --output-on-failure -j"$jobs" --timeout 300)
# The program built without the user interface must serve as the one with it:
# only its executable is built, and one test of the suite runs against it.
cmake -S . -B build/noui -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=ON -DTAVI_BUILD_UI=OFF -DTAVI_BUILD_TESTS=OFF
cmake --build build/noui -j"$jobs" --target TaviBoxEcatDaemon
TAVI_TEST_BINARY_DIR="$PWD/build/noui" build/debug-asan/tests/test_daemon \
  --gtest_filter='DaemonServes.*:Signals/DaemonShutDownTest.*'
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_BUILD_BENCH=ON -DTAVI_BUILD_TESTS=OFF
cmake --build build/release -j"$jobs"
echo "Benchmarks built in build/release/bench (run them by hand; CI only compiles them)."
