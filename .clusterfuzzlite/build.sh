#!/bin/bash -eu
# Builds the fuzz targets for ClusterFuzzLite with the compiler, flags and fuzzing engine it
# gives ($CXX, $CXXFLAGS, $LIB_FUZZING_ENGINE) into $OUT, each with its seed corpus from the
# repository (tests/fuzz/corpus) as <target>_seed_corpus.zip. The same sources as the CTest
# build of tests/fuzz.cmake and tests/fuzz_hex.cmake.
fw=$SRC/plover/firmware
sim=$SRC/plover/sim
fuzz=$SRC/plover/tests/fuzz

$CXX $CXXFLAGS -std=c++17 -I"$fw" \
    "$fuzz/fs_fuzz.cpp" "$fw/MDD_File_System/fat.cpp" "$fw/MDD_File_System/fsio.cpp" \
    $LIB_FUZZING_ENGINE -o "$OUT/fs_fuzz"

$CXX $CXXFLAGS -std=c++20 -DPLOVER_HOST -I"$fw" -I"$sim" \
    -fsanitize-coverage-ignorelist="$fuzz/hex_fuzz.ignore" \
    "$fuzz/hex_fuzz.cpp" "$fw/hex/hex.cpp" "$fw/flash/flash.cpp" "$fw/supervisor/program.cpp" \
    "$fw/supervisor/appregion.cpp" "$fw/board/config.cpp" "$sim/device.cpp" "$sim/cpu/native.cpp" \
    "$sim"/core/*.cpp "$sim"/pic32/*.cpp \
    $LIB_FUZZING_ENGINE -lpthread -o "$OUT/hex_fuzz"

(cd "$fuzz/corpus/fat" && zip -q -r "$OUT/fs_fuzz_seed_corpus.zip" .)
(cd "$fuzz/corpus/hex" && zip -q -r "$OUT/hex_fuzz_seed_corpus.zip" .)
printf '[libfuzzer]\nmax_len = 20000\ntimeout = 10\nrss_limit_mb = 2048\n' > "$OUT/fs_fuzz.options"
printf '[libfuzzer]\nmax_len = 8192\ntimeout = 10\nrss_limit_mb = 2048\n' > "$OUT/hex_fuzz.options"
