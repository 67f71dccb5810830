#!/usr/bin/env bash
# A long model-file fuzz run under the sanitizer build, in several processes:
#   bash scripts/test.sh --sanitize             # builds build/asan (harness included)
#   tests/fuzz/run.sh OUT_DIR [PROCESSES=3] [CHUNKS=7] [FILES_PER_CHUNK=50000] [FIRST_SEED=100]
# Each chunk is one harness process with its own seed, so the leak check runs at every chunk's
# end. Summaries go to OUT_DIR/summary.log; a crash, hang or finding leaves the document in
# OUT_DIR. Prints the total of files that went through completed chunks.
set -uo pipefail
cd "$(dirname "$0")/../.."
out=${1:?output folder}; procs=${2:-3}; chunks=${3:-7}; per=${4:-50000}; first=${5:-100}
mkdir -p "$out"
harness=build/asan/quorvel_model_fuzz
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for p in $(seq 0 $((procs - 1))); do
  (
    for c in $(seq 0 $((chunks - 1))); do
      seed=$((first + p * chunks + c))
      "$harness" --seeds tests/fuzz/seeds --seed "$seed" --count "$per" --out "$out" --quiet \
        >"$out/chunk-$seed.out" 2>"$out/chunk-$seed.err"
      echo "seed $seed exit $?" >>"$out/status.log"
    done
  ) &
done
wait
cat "$out"/chunk-*.out >"$out/summary.log"
awk '/^fuzz: seed/ { n += $5 } END { print "files through completed chunks:", n }' "$out/summary.log"
grep -v " exit 0$" "$out/status.log" || echo "every chunk exited cleanly"
