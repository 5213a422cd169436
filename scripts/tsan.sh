#!/usr/bin/env bash
# Builds the whole test suite with ThreadSanitizer in its own build folder,
# runs it, and prints the distinct races by the pair of source lines of their
# two accesses. Run by hand or by a reviewer; CI does not run it.
#
# The sanitizer runtime does not intercept pthread_mutex_clocklock, which the
# named shared-memory mutex and the standard library's timed mutexes use: a
# plain run reports "unlock of an unlocked mutex" and races under those locks.
# A small preload (tsan/clocklock_preload.cpp, for this analysis only) maps the
# call onto pthread_mutex_timedlock. Qt synchronises its own threads and its
# event queue with primitives the sanitizer cannot see either: two more parts
# of the same preload keep Qt's image work on the thread that asks for it
# instead of Qt's thread pool (tsan/qt_pool_preload.cpp), and tell the
# sanitizer that a call posted to the window's thread happens after what the
# poster did before posting it (tsan/qt_handover_preload.cpp). Reports whose
# every access is made inside Qt's or glibc's libraries are dropped
# (tsan/suppressions.txt); nothing else is.
#
#   bash scripts/tsan.sh            build, run every test, print the races
#   TAVI_TSAN_TESTS=regex ...       run only the ctest names matching regex
#   TAVI_TSAN_JOBS=n ...            build and test jobs (default 5)
#
# Exits 0 when the tests pass and no race is left, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/tsan"
jobs=${TAVI_TSAN_JOBS:-5}

# gcc's ThreadSanitizer runtime: an optional install for this script only.
if ! g++ -fsanitize=thread -print-file-name=libtsan.so | grep -q /; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  { $SUDO apt-get update && $SUDO apt-get install -y --no-install-recommends libtsan2; } || exit 1
fi

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVI_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1
preload="$build/tsan_preload.so"
g++ -shared -fPIC -O2 -Wall -Wextra -o "$preload" \
  scripts/tsan/clocklock_preload.cpp scripts/tsan/qt_pool_preload.cpp scripts/tsan/qt_handover_preload.cpp \
  -ldl || exit 1

logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
filter=()
[ -n "${TAVI_TSAN_TESTS:-}" ] && filter=(-R "$TAVI_TSAN_TESTS")
tests_ok=1
(
  export LD_PRELOAD="$preload"
  export TSAN_OPTIONS="log_path=$logs/report exitcode=0 halt_on_error=0 second_deadlock_stack=1 history_size=4"
  export QT_QPA_PLATFORM=offscreen
  cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 "${filter[@]}"
) || tests_ok=0

shopt -s nullglob
reports=("$logs"/report.*)
perl scripts/tsan/races.pl scripts/tsan/suppressions.txt "$root" "${reports[@]}"
races_ok=$?
[ "$tests_ok" -eq 1 ] || echo "Some tests failed under ThreadSanitizer (see the ctest output above)."
[ "$tests_ok" -eq 1 ] && [ "$races_ok" -eq 0 ]
