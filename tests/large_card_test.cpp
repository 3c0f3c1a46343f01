// Large legal cards, made at test time: a root directory full of deleted entries, a FAT32 root
// of 20,000 entries, a file of 130,000 clusters, a 2 MB file scattered over the FAT. Each one is
// listed, loaded, programmed and started with no watchdog reset on the way; the largest gap
// between two watchdog clears is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/fatvolume.h"
#include "support/hexgen.h"
#include "support/scenario.h"

using namespace scenario;
using fatvolume::Volume;
using sim::Button;

namespace {

const std::vector<uint8_t> kImage = [] {
    std::vector<uint8_t> v(6000);
    for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 13 + i / 256);
    return v;
}();
const std::vector<uint8_t> kFile = bytes_of(hexgen::app_file(kImage));

uint32_t clusters_for(const Volume& v, uint64_t bytes) { return uint32_t((bytes + v.cluster_bytes() - 1) / v.cluster_bytes()); }

struct LargeCard {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    std::vector<std::string> rows;  // the list's rows, the file to load last
};

// The highlighted name of the list ("" for none).
std::string highlighted(const Scenario& s) {
    for (auto& r : s.runs())
        if (r.x == 0 && r.y >= 16 && r.y <= 100 && r.bg == kWhite) return r.text;
    return "";
}

// The rows of the list, top to bottom.
std::vector<std::string> rows(const Scenario& s) {
    std::vector<std::string> names;
    for (auto& r : s.runs())
        if (r.x == 0 && r.y >= 16 && r.y <= 100 && (r.y - 16) % 12 == 0) names.push_back(r.text);
    return names;
}

// A press long enough to be seen after a long pass of the main loop.
constexpr sim::Cycle kHold = from_ms(300);

// FAT16, 32,768 root entries: one file, 32,000 deleted entries, then the file to load.
std::vector<uint8_t> deleted_entries() {
    Volume v(16, 64ull << 20, 4, 32768);
    uint32_t n = clusters_for(v, kFile.size());
    v.add_file(0, "FIRST   HEX", fatvolume::run(2, n), kFile);
    for (uint32_t i = 1; i <= 32000; i++) v.set_entry(i, "\xE5" "ELETED BIN", 0x20, 0, 0);
    v.add_file(32001, "APP     HEX", fatvolume::run(2 + n, n), kFile);
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: a root of `entries` entries, a file to load at each end and
// empty files between them (65,536 entries: the most a directory holds, no end marker).
std::vector<uint8_t> fat32_root(uint32_t entries) {
    Volume v(32, 48ull << 20, 1);
    const uint32_t kEntries = entries;
    uint32_t root = clusters_for(v, uint64_t(std::min(kEntries + 1, 65536u)) * 32);
    v.set_root_chain(fatvolume::run(v.root_cluster(), root));
    uint32_t n = clusters_for(v, kFile.size());
    uint32_t free = v.root_cluster() + root;
    v.add_file(0, "FIRST   HEX", fatvolume::run(free, n), kFile);
    char name[12];
    for (uint32_t i = 1; i < kEntries - 1; i++) {
        std::snprintf(name, sizeof name, "F%07uTXT", i);
        v.set_entry(i, name, 0x20, 0, 0);
    }
    v.add_file(kEntries - 1, "LAST    HEX", fatvolume::run(free + n, n), kFile);
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: the file's size takes 130,000 clusters in a row (the HEX text,
// then zeros the load never reaches).
std::vector<uint8_t> long_file() {
    Volume v(32, 80ull << 20, 1);
    v.add_file(0, "LONG    HEX", fatvolume::run(v.root_cluster() + 1, 130000), kFile, 130000 * 512);
    return std::move(v.image);
}

// FAT32 with 512-byte clusters: a 2 MB file whose every cluster is in another FAT sector than
// the one before it.
std::vector<uint8_t> scattered_file() {
    Volume v(32, 48ull << 20, 1);
    v.add_file(0, "SCATTER HEX", fatvolume::scattered(16, 4096), kFile, 2u << 20);
    return std::move(v.image);
}

class LargeCards : public ::testing::TestWithParam<BackendKind> {};

}  // namespace

TEST_P(LargeCards, ListLoadAndStartWithoutAWatchdogReset) {
    const LargeCard cards[] = {
        {"FAT16 root with 32,000 deleted entries", deleted_entries, {"FIRST", "APP"}},
        {"FAT32 root with 20,000 entries", [] { return fat32_root(20000); }, {"FIRST", "LAST"}},
        {"FAT32 root with 65,536 entries, the last one a file", [] { return fat32_root(65536); }, {"FIRST", "LAST"}},
        {"a 130,000-cluster file", long_file, {"LONG"}},
        {"a 2 MB file scattered over the FAT", scattered_file, {"SCATTER"}},
    };
    auto run_card = [](const LargeCard& c) {
        SCOPED_TRACE(c.name);
        Scenario s(GetParam());
        s.enter_loader();
        s.dev().wdt().clear_statistics();  // from here on the card's work
        s.insert_card(c.make());
        auto diag = [&] {
            return "watchdog resets " + std::to_string(s.dev().resets(sim::ResetCause::Watchdog)) + ", largest gap " +
                   std::to_string(double(s.dev().wdt().largest_gap()) / double(from_ms(1))) + " ms; screen:\n" +
                   s.screen();
        };
        ASSERT_TRUE(s.run_until([&] { return rows(s) == c.rows; }, from_ms(30000), from_ms(10))) << diag();
        if (c.rows.size() > 1) {
            s.press(Button::B2, kHold);
            ASSERT_TRUE(s.run_until([&] { return highlighted(s) == c.rows.back(); }, from_ms(30000), from_ms(10)))
                << diag();
            s.run_for(from_ms(100));
        }
        s.press(Button::B4, kHold);
        ASSERT_TRUE(s.run_until_text("PROGRAM          EXIT", from_ms(30000), from_ms(10))) << diag();
        s.press(Button::B1, kHold);
        ASSERT_TRUE(s.run_until([&] { return s.dev().app_started().has_value(); }, from_ms(60000), from_ms(10)))
            << diag();
        EXPECT_EQ(s.dev().resets(sim::ResetCause::Watchdog), 0u);
        for (size_t i = 0; i < kImage.size(); i++)
            if (s.flash_byte(0x1D008000 + uint32_t(i)) != kImage[i]) {
                ADD_FAILURE() << "flash differs at +" << i;
                break;
            }
        double gap_ms = double(s.dev().wdt().largest_gap()) / double(from_ms(1));
        std::printf("[ %s ] %s: largest watchdog gap %.1f ms, started after %.1f s\n", backend_name(GetParam()), c.name,
                    gap_ms, sim::to_seconds(*s.dev().app_started()));
        RecordProperty(c.name, std::to_string(gap_ms) + " ms");
    };
    for (const LargeCard& c : cards) run_card(c);
}

INSTANTIATE_TEST_SUITE_P(Backends, LargeCards, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
