// libFuzzer target: the FAT reader and the five file calls over a card whose content is the
// input. The card layer is replaced by the input itself, read as a list of sectors: records of
// a 4-byte little-endian sector number and 512 bytes. Sectors not listed read as zeros; a
// number with bit 31 set makes that sector fail to read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MDD_File_System/FSIO.h"
#include "MDD_File_System/sdspi.h"

namespace {
const uint8_t* g_data;
size_t g_size;
}  // namespace

bool sd_init() { return true; }

bool sd_readblock(uint32_t lba, uint8_t* buf) {
    std::memset(buf, 0, 512);
    bool found = false;
    for (size_t at = 0; at + 4 + 512 <= g_size; at += 4 + 512) {
        uint32_t n;
        std::memcpy(&n, g_data + at, 4);
        if (n == (lba | 0x80000000u)) return false;
        if (n == lba && !found) {
            std::memcpy(buf, g_data + at + 4, 512);
            found = true;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    if (!FSInit()) return 0;
    SearchRec rec;
    char names[4][13];
    int found = 0;
    if (FindFirst("*.*", 0x3F, &rec) == 0) {
        int listed = 0;
        do {
            if (found < 4) std::memcpy(names[found++], rec.filename, 13);
        } while (++listed < 5000 && FindNext(&rec) == 0);
    }
    FindFirst("?A*.H?X", 0x27, &rec);
    static uint8_t buf[4096];
    for (int i = 0; i < found; i++) {
        FSFILE* f = FSfopen(names[i], "r");
        if (!f) continue;
        size_t total = 0;
        for (int calls = 0; calls < 4000; calls++) {
            size_t size = calls % 3 == 0 ? 1 : calls % 3 == 1 ? 37 : 1000;
            size_t got = FSfread(buf, size, 4096 / size, f);
            total += got * size;
            if (got < 4096 / size) break;
        }
        FSInit();
        (void)total;
    }
    return 0;
}
