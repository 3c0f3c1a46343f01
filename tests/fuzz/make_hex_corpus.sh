#!/bin/sh
# Seed corpus of the HEX fuzz target (tests/fuzz/hex_fuzz.cpp): small application files as
# the bootloader meets them, good ones and ones broken in the ways that matter (no App ID, a
# wrong one, records outside the application region or across its ends, bad lengths and types,
# truncated text, other line ends).
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/hex
mkdir -p "$out"
rm -f "$out"/*
python3 - "$out" <<'PY'
import os, sys
out = sys.argv[1]

def rec(t, addr, data, length=None, eol='\r\n'):
    n = len(data) if length is None else length
    body = bytes([n, addr >> 8 & 0xFF, addr & 0xFF, t]) + bytes(data)
    return ':' + body.hex().upper() + '%02X' % (-sum(body) & 0xFF) + eol

def ela(hi, eol='\r\n'):
    return rec(4, 0, [hi >> 8, hi & 0xFF], eol=eol)

def config(app_id=0x4842, eol='\r\n'):
    return (ela(0x1FC0, eol) + rec(0, 0x0BF0, [app_id >> 8, app_id & 0xFF, 0xFF, 0xFF], eol=eol)
            + rec(0, 0x0BF4, [0xD9, 0x79, 0xF8, 0xFF], eol=eol) + rec(0, 0x0BF8, [0xFB, 0x5F, 0x7F, 0xFF], eol=eol)
            + rec(0, 0x0BFC, [0xFF, 0xFF, 0xFF, 0x7F], eol=eol))

def data(addr, bs, eol='\r\n'):
    s = ''
    hi = -1
    for at in range(0, len(bs), 16):
        a = addr + at
        if a >> 16 != hi:
            hi = a >> 16
            s += ela(hi, eol)
        s += rec(0, a & 0xFFFF, bs[at:at + 16], eol=eol)
    return s

eof = rec(1, 0, [])
count = lambda n, f=0: [(f + i) & 0xFF for i in range(n)]

seeds = {
    'good': config() + data(0x1D008000, count(64)) + data(0x1D009000, count(32, 0x40)) + eof,
    'good_lf': config(eol='\n') + data(0x1D008000, count(48), eol='\n') + rec(1, 0, [], eol='\n'),
    'good_lower': (config() + data(0x1D008010, count(40)) + eof).lower(),
    'good_long_records': config() + ela(0x1D00) + rec(0, 0x8000, count(128)) + rec(0, 0x8070, count(128, 7)) + eof,
    'wrong_id': config(0x1234) + data(0x1D008000, count(16)) + eof,
    'no_id': ela(0x1D00) + rec(0, 0x8000, count(16)) + eof,
    'id_only': config(),
    'bootloader_region': config() + data(0x1D000000, count(32)) + data(0x1D007FF0, count(32)) + eof,
    'region_end': config() + data(0x1D03FFF0, count(32)) + ela(0x1D03) + rec(0, 0xFFF8, count(16)) + eof,
    'sum_word': config() + ela(0x1D03) + rec(0, 0xFFFC, [0x12, 0x34, 0x56, 0x78]) + eof,
    'boot_flash': config() + ela(0x1FC0) + rec(0, 0x0000, count(16)) + ela(0x9D00) + rec(0, 0x8000, count(16))
                  + ela(0xBFC0) + rec(0, 0x0BF0, count(16)) + eof,
    'wraps': config() + ela(0xFFFF) + rec(0, 0xFFF8, count(16)) + ela(0x1D00) + rec(0, 0xFFF8, count(16)) + eof,
    'row_cross': config() + ela(0x1D00) + rec(0, 0x807A, count(16)) + rec(0, 0x83F8, count(16)) + eof,
    'overlap': config() + data(0x1D008000, count(16)) + data(0x1D008008, count(16, 0x80)) + eof,
    'empty_data': config() + data(0x1D008000, count(16)) + rec(0, 0x8100, []) + data(0x1D008200, count(16)) + eof,
    'bad_length': config() + ':FF80000000\r\n' + eof,
    'length_129': config() + rec(0, 0x8000, count(129)) + eof,
    'not_hex': config() + ':1G800000' + '00' * 17 + '\r\n' + eof,
    'types': config() + rec(2, 0, [0x10, 0x00]) + rec(3, 0, [0, 0, 0, 0]) + rec(5, 0, [0x9D, 0, 0x90, 0]) + eof,
    'length_lies': config() + ela(0x1D00) + rec(0, 0x8000, count(4), length=16) + eof,
    'truncated': (config() + data(0x1D008000, count(64)) + eof)[:200],
    'no_eof': config() + data(0x1D008000, count(16)),
    'garbage_between': config() + 'hello world\r\n;comment\r\n' + data(0x1D008000, count(16)) + '\x00\xff' + eof,
    'empty': '',
}
for name, text in seeds.items():
    with open(os.path.join(out, name + '.hex'), 'w', newline='') as f:
        f.write(text)
PY
