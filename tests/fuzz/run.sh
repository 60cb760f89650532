#!/usr/bin/env bash
# Builds a libFuzzer target with clang (ASan and UBSan on) and fuzzes it for
# SECONDS (default 60), starting from the seeds kept beside this script.
#   tests/fuzz/run.sh [SECONDS] [TARGET]
# TARGET: open_image_fuzzer (the default), grain_map_fuzzer, descriptor_fuzzer or
# appliance_fuzzer.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
target=${2:-open_image_fuzzer}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTESSALY_FUZZ=ON \
  -DTESSALY_TESTS=OFF -DTESSALY_GUI=OFF -DTESSALY_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "$target"
# What the fuzzer finds for each target is kept apart.
found=build-fuzz/corpus
[[ $target == open_image_fuzzer ]] || found=build-fuzz/corpus-$target
mkdir -p "$found"
# -timeout: any one input that takes longer than 10 s counts as a hang.
"build-fuzz/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
  -max_len=262144 "$found" tests/fuzz/corpus
