#!/bin/sh
# Seed corpus of the FAT fuzz target (tests/fuzz/fs_fuzz.cpp), made with mkfs.fat and mtools:
# a few small volumes of each FAT width, with and without a partition table, written as the
# target reads its input (4-byte sector number, 512 bytes; only sectors that are not all zero).
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/fat
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC0 MTOOLS_SKIP_CHECK=1
mkdir -p "$out"
rm -f "$out"/*

printf ':020000041FC01B\n:04000000484200005E\n:00000001FF\n' > "$work/app.hex"
head -c 3000 /dev/zero | tr '\0' 'x' > "$work/big.bin"

volume() {  # name fatbits size_kib sectors_per_cluster partition_type(or -)
    img="$work/$1.img"
    rm -f "$img"
    truncate -s "$3K" "$work/vol"
    start=0
    [ "$5" != "-" ] && start=63
    mkfs.fat -F "$2" -s "$4" -S 512 -i 504C4F56 -h "$start" -n LABEL "$work/vol" > /dev/null
    touch -d "2017-11-08 13:45:58" "$work/app.hex"
    mcopy -i "$work/vol" -m "$work/app.hex" ::APP.HEX
    mcopy -i "$work/vol" "$work/big.bin" ::LongNameFile.bin
    mcopy -i "$work/vol" "$work/app.hex" ::GONE.HEX
    mdel -i "$work/vol" ::GONE.HEX
    mmd -i "$work/vol" ::SUB
    mattrib -i "$work/vol" +h +s ::APP.HEX
    if [ "$5" = "-" ]; then
        mv "$work/vol" "$img"
    else
        python3 - "$work/vol" "$img" "$5" <<'PY'
import struct, sys
vol = open(sys.argv[1], 'rb').read()
mbr = bytearray(512)
mbr[446:462] = bytes([0, 0xFE, 0xFF, 0xFF, int(sys.argv[3], 16), 0xFE, 0xFF, 0xFF]) + struct.pack('<II', 63, len(vol) // 512)
mbr[510:512] = b'\x55\xaa'
open(sys.argv[2], 'wb').write(bytes(mbr) + bytes(512 * 62) + vol)
PY
    fi
    python3 - "$img" "$out/$1" <<'PY'
import struct, sys
img = open(sys.argv[1], 'rb').read()
rec = bytearray()
for n in range(len(img) // 512):
    s = img[n * 512:(n + 1) * 512]
    if any(s):
        rec += struct.pack('<I', n) + s
open(sys.argv[2], 'wb').write(rec)
PY
}

volume fat12 12 1024 1 -
volume fat12_mbr04 12 1024 2 04
volume fat16 16 16384 1 -
volume fat16_mbr0e 16 16384 4 0e
volume fat32 32 40960 1 -
volume fat32_mbr0c 32 40960 1 0c
ls -l "$out"
