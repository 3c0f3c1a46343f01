// Fixtures of the file-system tests: card images made by mkfs.fat and mtools, a hand-held with
// the card in its slot, and the firmware's file calls run directly against it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MDD_File_System/FSIO.h"
#include "board/board.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"

namespace fstest {

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Deterministic file contents of any length.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

inline std::vector<uint8_t> image_of(const sim::CardImageSpec& spec) {
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    EXPECT_FALSE(img.empty()) << err;
    return img;
}

// The hand-held with a card made from `image` and the firmware bound to it, hardware set up.
struct Rig {
    sim::Handheld hh;
    std::shared_ptr<sim::SdCard> card;
    std::optional<sim::DirectFirmware> fw;

    explicit Rig(std::optional<std::vector<uint8_t>> image, sim::SdCardOptions opts = {}) {
        if (image) {
            card = std::make_shared<sim::SdCard>(hh.dev, std::move(*image), opts);
            hh.slot.insert(card);
        }
        fw.emplace(hh.dev);
        inithardware();
    }

    sim::Cycle now() const { return hh.dev.now(); }

    // FSInit, with the device time it took.
    int mount(sim::Cycle* took = nullptr) {
        sim::Cycle t0 = now();
        int r = FSInit();
        if (took) *took = now() - t0;
        return r;
    }

    std::vector<std::string> list(const char* pattern, unsigned attr = 0x27) {
        std::vector<std::string> names;
        SearchRec rec;
        if (FindFirst(pattern, attr, &rec) != 0) return names;
        do {
            names.push_back(rec.filename);
            if (names.size() > 100000) break;
        } while (FindNext(&rec) == 0);
        return names;
    }

    // The whole file read with items of `size` bytes, `n` at a time; nullopt if it cannot be
    // opened. Stops at the first call that returns fewer items than asked; the bytes of a last
    // partial item count up to the size the directory gives (the file calls copy them too).
    std::optional<std::vector<uint8_t>> read(const char* name, size_t size = 1, size_t n = 1) {
        SearchRec rec;
        size_t filesize = FindFirst(name, 0x3F, &rec) == 0 ? rec.filesize : 0;
        FSFILE* f = FSfopen(name, "r");
        if (!f) return std::nullopt;
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(size * n);
        for (;;) {
            size_t got = FSfread(buf.data(), size, n, f);
            size_t bytes = got * size;
            if (got < n && out.size() + bytes < filesize)
                bytes += std::min(size - 1, filesize - out.size() - bytes);
            out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(bytes));
            if (got < n) break;
        }
        return out;
    }
};

}  // namespace fstest
