#include "large_cards.h"

#include <algorithm>
#include <cstdio>

#include "fatvolume.h"
#include "hexgen.h"

namespace large_cards {

namespace {

using fatvolume::Volume;

uint32_t clusters_for(const Volume& v, uint64_t bytes) { return uint32_t((bytes + v.cluster_bytes() - 1) / v.cluster_bytes()); }

// FAT16, 32,768 root entries: one file, 32,000 deleted entries, then the file to load.
std::vector<uint8_t> deleted_entries() {
    Volume v(16, 64ull << 20, 4, 32768);
    uint32_t n = clusters_for(v, file().size());
    v.add_file(0, "FIRST   HEX", fatvolume::run(2, n), file());
    for (uint32_t i = 1; i <= 32000; i++) v.set_entry(i, "\xE5" "ELETED BIN", 0x20, 0, 0);
    v.add_file(32001, "APP     HEX", fatvolume::run(2 + n, n), file());
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: a root of `entries` entries, a file to load at each end and
// empty files between them (65,536 entries: the most a directory holds, no end marker).
std::vector<uint8_t> fat32_root(uint32_t entries) {
    Volume v(32, 48ull << 20, 1);
    uint32_t root = clusters_for(v, uint64_t(std::min(entries + 1, 65536u)) * 32);
    v.set_root_chain(fatvolume::run(v.root_cluster(), root));
    uint32_t n = clusters_for(v, file().size());
    uint32_t free = v.root_cluster() + root;
    v.add_file(0, "FIRST   HEX", fatvolume::run(free, n), file());
    char name[12];
    for (uint32_t i = 1; i < entries - 1; i++) {
        std::snprintf(name, sizeof name, "F%07uTXT", i);
        v.set_entry(i, name, 0x20, 0, 0);
    }
    v.add_file(entries - 1, "LAST    HEX", fatvolume::run(free + n, n), file());
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: the file's size takes 130,000 clusters in a row (the HEX text,
// then zeros the load never reaches).
std::vector<uint8_t> long_file() {
    Volume v(32, 80ull << 20, 1);
    v.add_file(0, "LONG    HEX", fatvolume::run(v.root_cluster() + 1, 130000), file(), 130000 * 512);
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: a 2 MB file whose every cluster is in another FAT sector than
// the one before it.
std::vector<uint8_t> scattered_file() {
    Volume v(32, 48ull << 20, 1);
    v.add_file(0, "SCATTER HEX", fatvolume::scattered(16, 4096), file(), 2u << 20);
    return std::move(v.image);
}

}  // namespace

const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> b(6000);
        for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 13 + i / 256);
        return b;
    }();
    return v;
}

const std::vector<uint8_t>& file() {
    static const std::vector<uint8_t> f = [] {
        std::string text = hexgen::app_file(image());
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    return f;
}

const std::vector<LargeCard>& cards() {
    static const std::vector<LargeCard> c = {
        {"FAT16 root with 32,000 deleted entries", deleted_entries, {"FIRST", "APP"}},
        {"FAT32 root with 20,000 entries", [] { return fat32_root(20000); }, {"FIRST", "LAST"}},
        {"FAT32 root with 65,536 entries, the last one a file", [] { return fat32_root(65536); }, {"FIRST", "LAST"}},
        {"a 130,000-cluster file", long_file, {"LONG"}},
        {"a 2 MB file scattered over the FAT", scattered_file, {"SCATTER"}},
    };
    return c;
}

}  // namespace large_cards
