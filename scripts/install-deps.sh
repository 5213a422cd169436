#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail
packages=(g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          qt6-base-dev libgl-dev libcrypt-dev iproute2 util-linux procps)
# Benchmark packages: bench_timer runs cyclictest (rt-tests) beside the daemon's
# timer, in the same run, for a measure taken by a well-known tool.
packages+=(rt-tests)
# --fuzz: also clang with libFuzzer, for scripts/fuzz.sh. The test suite does
# not need it: it replays the fuzz corpus with g++.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
