// Device time of the file calls: FSInit, and reading a 630 KB file one FSfread call at a time
// with 1-byte items (as the HEX reader looks for colons), 8-byte items and larger ones,
// against the floor of the bytes that cross SPI2 at 12 MHz (16 cycles per byte).
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "MDD_File_System/FSIO.h"
#include "board/board.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "pic32/spi.h"

int main(int argc, char** argv) {
    if (int status = plover::no_options(argc, argv, "plover_fs_bench", "Speed of the FAT reader on FAT16 and FAT32 volumes.");
        status >= 0)
        return status;
    const size_t kSize = 630 * 1024;
    std::vector<uint8_t> data(kSize);
    for (size_t i = 0; i < kSize; i++) data[i] = uint8_t(i * 131 + (i >> 9));
    struct Volume {
        const char* name;
        unsigned bits;
        uint64_t size;
        unsigned spc;
    };
    std::printf("%-22s %-10s %12s %12s %10s %12s %8s\n", "volume", "items", "device ms", "SPI2 bytes", "floor ms",
                "file floor", "x floor");
    for (Volume v : {Volume{"FAT16 32 MB, 2 KB cl.", 16, 32ull << 20, 4}, Volume{"FAT32 64 MB, 512 B cl.", 32, 64ull << 20, 1}}) {
        sim::CardImageSpec spec;
        spec.fat_bits = v.bits;
        spec.size_bytes = v.size;
        spec.sectors_per_cluster = v.spc;
        spec.entries = {sim::CardEntry::file("BIG.HEX", data)};
        std::string err;
        auto image = sim::make_card_image(spec, &err);
        if (image.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        sim::Handheld hh;
        auto card = std::make_shared<sim::SdCard>(hh.dev, image);
        hh.slot.insert(card);
        sim::DirectFirmware fw(hh.dev);
        inithardware();

        auto row = [&](const char* items, sim::Cycle took, uint64_t words, double file_floor_ms) {
            double ms = sim::to_seconds(took) * 1e3;
            double floor_ms = sim::to_seconds(words * 16) * 1e3;
            std::printf("%-22s %-10s %12.2f %12llu %10.2f %12.2f %8.2f\n", v.name, items, ms, (unsigned long long)words,
                        floor_ms, file_floor_ms, file_floor_ms > 0 ? ms / file_floor_ms : ms / floor_ms);
        };
        sim::Cycle t0 = hh.dev.now();
        uint64_t w0 = hh.dev.spi2().words();
        if (!FSInit()) return 1;
        row("FSInit", hh.dev.now() - t0, hh.dev.spi2().words() - w0, 0);

        struct Items {
            const char* name;
            size_t size, n;
        };
        static uint8_t buf[4096];
        for (Items it : {Items{"1 x 1", 1, 1}, Items{"8 x 1", 8, 1}, Items{"266 x 1", 266, 1}, Items{"512 x 8", 512, 8}}) {
            if (!FSInit()) return 1;
            FSFILE* f = FSfopen("BIG.HEX", "r");
            if (!f) return 1;
            t0 = hh.dev.now();
            w0 = hh.dev.spi2().words();
            size_t total = 0;
            while (FSfread(buf, it.size, it.n, f) == it.n) total += it.size * it.n;
            sim::Cycle took = hh.dev.now() - t0;
            row(it.name, took, hh.dev.spi2().words() - w0, sim::to_seconds(kSize * 16) * 1e3);
            clearwdt();
        }
    }
    std::printf("floor: SPI2 bytes of the phase x 16 cycles; file floor: 630 KB x 16 cycles = %.1f ms; x floor: device time / file floor\n",
                sim::to_seconds(kSize * 16) * 1e3);
    return 0;
}
