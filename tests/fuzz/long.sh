#!/bin/sh
# The long fuzzing campaign: each fuzz target (FAT reader, HEX reader with load and programming)
# for an hour (or $1 seconds) from its seed corpus, then its figures: executions, executions per
# second, crashes and hangs (libFuzzer stops at the first; its input is kept under the work
# folder) and, for the HEX target, flash operations outside the application region.
#   tests/fuzz/long.sh [SECONDS] [BUILD_DIR]
set -u
secs=${1:-3600}
build=${2:-build}
src=$(cd "$(dirname "$0")" && pwd)
status=0
for t in fs_fuzz:fat hex_fuzz:hex; do
    bin=$build/bin/${t%%:*}
    corpus=$src/corpus/${t#*:}
    work=$build/fuzz-long/${t%%:*}
    [ -x "$bin" ] || { echo "${t%%:*}: not built"; status=1; continue; }
    mkdir -p "$work/corpus"
    PLOVER_HEX_FUZZ_STATS=1 "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$corpus" > "$work/log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
    crashes=$(ls "$work" | grep -c '^crash-\|^leak-\|^oom-')
    hangs=$(ls "$work" | grep -c '^timeout-')
    outside=$(sed -n 's/.* \([0-9]*\) out of region$/\1/p' "$work/log")
    grep -q 'outside the application region' "$work/log" && outside=1
    echo "${t%%:*}: ${execs:-?} executions, ${rate:-?}/s, $crashes crashes, $hangs hangs${outside:+, $outside out-of-region operations} (exit $rc, log $work/log)"
    [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ] || status=1
done
exit $status
