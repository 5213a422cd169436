#!/usr/bin/env bash
# A fuzzing campaign: builds the libFuzzer programs of tests/fuzz with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs every target at
# once for the given number of seconds, each from its seed corpus in the
# repository. New inputs and any crash land under build/fuzz/campaign/<target>/.
#
#   bash scripts/fuzz.sh SECONDS [TARGET...]
#
# Exits non-zero when a target found a crash (its input is kept as crash-* or
# leak-* next to its log); add such an input to tests/fuzz/corpus/<target>/
# once the fault is mended, so the test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
bash scripts/install-deps.sh --fuzz
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTAVI_SANITIZE=ON -DTAVI_BUILD_UI=OFF -DTAVI_BUILD_FUZZERS=ON
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
build_list=()
for t in "${targets[@]}"; do build_list+=("fuzz_$t"); done
cmake --build build/fuzz -j"$(nproc)" --target "${build_list[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_abort=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  dir=build/fuzz/campaign/$t
  mkdir -p "$dir/corpus"
  (
    build/fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "tests/fuzz/corpus/$t" >"$dir/log" 2>&1
  ) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/campaign/$t/log" | grep -o '[0-9]*$' || true)
  printf '%-16s %-7s %10s inputs  (log: build/fuzz/campaign/%s/log)\n' "$t" "$status" "${runs:-?}" "$t"
done
exit $failed
