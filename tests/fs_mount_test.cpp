// Mounting cards: every FAT width, with and without a partition table, both card capacities,
// the way the driver brings the card up, and cards that fail, in bounded device time.
#include <map>
#include <tuple>

#include "fs_card.h"
#include "pic32/spi.h"

using namespace fstest;
using sim::Cycle;
using sim::from_ms;

namespace {

const std::vector<uint8_t> kApp = pattern_bytes(5000, 7);

sim::CardImageSpec volume_spec(unsigned bits, std::optional<uint8_t> ptype) {
    sim::CardImageSpec s;
    s.fat_bits = bits;
    s.size_bytes = bits == 12 ? (2ull << 20) : bits == 16 ? (20ull << 20) : (40ull << 20);
    if (bits == 32) s.sectors_per_cluster = 1;
    s.partition_type = ptype;
    s.partition_start = 63;
    s.label = "PLOVER";
    s.entries = {sim::CardEntry::file("README.TXT", bytes_of("hello\n")), sim::CardEntry::file("APP.HEX", kApp)};
    return s;
}

// Images are built once per layout.
const std::vector<uint8_t>& volume(unsigned bits, std::optional<uint8_t> ptype) {
    static std::map<std::pair<unsigned, int>, std::vector<uint8_t>> cache;
    auto key = std::make_pair(bits, ptype ? int(*ptype) : -1);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, image_of(volume_spec(bits, ptype))).first;
    return it->second;
}

// Records what the card sees on SPI2: per byte, the bus clock divider and the chip select.
struct Tap : sim::Card {
    sim::Device& dev;
    std::shared_ptr<sim::SdCard> card;
    struct Byte {
        Cycle at;
        uint8_t mosi;
        bool selected;
        Cycle bit_cycles;
    };
    std::vector<Byte> log;
    Tap(sim::Device& d, std::shared_ptr<sim::SdCard> c) : dev(d), card(std::move(c)) {}
    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override {
        log.push_back({dev.now(), uint8_t(mosi), selected, dev.spi2().cycles_per_bit()});
        return card->exchange(mosi, bits, selected);
    }
    void clocking(const sim::SpiClocking& how) override { card->clocking(how); }
};

}  // namespace

struct Layout {
    unsigned bits;
    std::optional<uint8_t> ptype;
    bool high_capacity;
};

class FsMountLayouts : public testing::TestWithParam<Layout> {};

TEST_P(FsMountLayouts, MountsListsAndReads) {
    Layout l = GetParam();
    sim::SdCardOptions o;
    o.high_capacity = l.high_capacity;
    Rig rig(volume(l.bits, l.ptype), o);
    ASSERT_NE(rig.mount(), 0);
    EXPECT_EQ(rig.list("*.*"), (std::vector<std::string>{"README.TXT", "APP.HEX"}));
    EXPECT_EQ(rig.read("APP.HEX", 1, 100), kApp);
    EXPECT_EQ(rig.card->commands(16), l.high_capacity ? 0u : 1u) << "block length set on standard cards only";
    EXPECT_EQ(rig.card->commands(58), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FsMountLayouts,
    testing::Values(Layout{12, {}, true}, Layout{12, {}, false}, Layout{12, 0x01, true}, Layout{12, 0x04, true},
                    Layout{12, 0x06, false},
                    Layout{16, {}, true}, Layout{16, {}, false}, Layout{16, 0x06, true}, Layout{16, 0x0E, false},
                    Layout{16, 0x04, false}, Layout{32, {}, true}, Layout{32, {}, false}, Layout{32, 0x0B, true},
                    Layout{32, 0x0C, false}),
    [](const testing::TestParamInfo<Layout>& i) {
        return "FAT" + std::to_string(i.param.bits) +
               (i.param.ptype ? "_type" + std::to_string(*i.param.ptype) : std::string("_nombr")) +
               (i.param.high_capacity ? "_sdhc" : "_sdsc");
    });

// A card made with nothing but its files: the defaults give a FAT16 volume that mounts.
TEST(FsMount, TheDefaultCardIsAFat16VolumeThatMounts) {
    sim::CardImageSpec s;
    s.entries = {sim::CardEntry::file("APP.HEX", kApp)};
    std::vector<uint8_t> img = image_of(s);
    ASSERT_EQ(img.size(), s.size_bytes);
    EXPECT_EQ(std::string(img.begin() + 54, img.begin() + 62), "FAT16   ") << "volume from sector 0";
    Rig rig(img);
    ASSERT_NE(rig.mount(), 0);
    EXPECT_EQ(rig.list("*.*"), (std::vector<std::string>{"APP.HEX"}));
    EXPECT_EQ(rig.read("APP.HEX", 1, 100), kApp);
}

TEST(FsMount, CardsFittedToTheirFilesKeepTheDefaultOrGrowToWholeMebibytes) {
    struct Case {
        uint64_t file_bytes, size_before, size_after;
        unsigned fat_after;
    };
    const Case cases[] = {
        {0, 32ull << 20, 32ull << 20, 16},                  // nothing: the default
        {24ull << 20, 32ull << 20, 32ull << 20, 16},        // 24 + 6 + 2 MiB just fit
        {24ull << 20 | 1, 32ull << 20, 33ull << 20, 16},    // one byte more: the next MiB
        {40ull << 20, 64ull << 20, 64ull << 20, 16},        // a larger size asked for stays
        {0, 2ull << 30, 2ull << 30, 32},                    // beyond 1 GiB: FAT32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_bytes);
        sim::CardImageSpec s;
        s.size_bytes = c.size_before;
        s.entries = {sim::CardEntry::directory("SUB"), sim::CardEntry::file("A.HEX", std::vector<uint8_t>(c.file_bytes))};
        sim::fit_to_files(s);
        EXPECT_EQ(s.size_bytes, c.size_after);
        EXPECT_EQ(s.fat_bits, c.fat_after);
    }
    sim::CardImageSpec big;
    big.entries = {sim::CardEntry::file("BIG.BIN", pattern_bytes(40u << 20, 3))};
    sim::fit_to_files(big);
    std::vector<uint8_t> img = image_of(big);
    std::string err;
    auto back = sim::card_image_file(img, "BIG.BIN", 0, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_TRUE(*back == big.entries[0].data) << "the files fit the card made for them";
}

TEST(FsMount, RefusesPartitionTypesThatAreNotFat) {
    for (uint8_t type : {0x83, 0x07, 0x05, 0x0F, 0x00}) {
        SCOPED_TRACE(int(type));
        auto img = volume(16, 0x06);
        img[446 + 4] = type;
        Rig rig(img);
        EXPECT_EQ(FSmount(), MOUNT_NOT_FAT_PARTITION);
        EXPECT_EQ(FindFirst("*.*", 0x27, nullptr), -1);
        EXPECT_EQ(FSfopen("APP.HEX", "r"), nullptr);
    }
}

// The mount names what stopped it.
TEST(FsMount, AFailedMountSaysWhy) {
    auto with = [](std::vector<uint8_t> img, size_t at, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), img.begin() + std::ptrdiff_t(at));
        return img;
    };
    const auto& mbr = volume(16, 0x06);
    const size_t boot = 63 * 512;  // the partition's boot sector
    sim::SdCardOptions never_ready, unreadable;
    never_ready.never_ready = true;
    unreadable.error_at_block = 0;
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> image;
        sim::SdCardOptions opts;
        MountResult want;
    } cases[] = {
        {"no card", std::nullopt, {}, MOUNT_NO_CARD},
        {"never ready", mbr, never_ready, MOUNT_NO_CARD},
        {"sector 0 unreadable", mbr, unreadable, MOUNT_READ_ERROR},
        {"no mark in sector 0", with(mbr, 510, {0, 0}), {}, MOUNT_NO_SIGNATURE},
        {"no mark in the partition", with(mbr, boot + 510, {0, 0}), {}, MOUNT_NO_SIGNATURE},
        {"partition starts at 0", with(mbr, 446 + 8, {0, 0, 0, 0}), {}, MOUNT_NOT_FAT_PARTITION},
        {"1024-byte sectors", with(mbr, boot + 11, {0x00, 0x04}), {}, MOUNT_BAD_BOOT_SECTOR},
        {"no FATs", with(mbr, boot + 16, {0}), {}, MOUNT_BAD_BOOT_SECTOR},
        {"a good card", mbr, {}, MOUNT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.image, c.opts);
        EXPECT_EQ(FSmount(), c.want);
    }
}

// A version-1 card calls CMD8 illegal: it is started without HCS, never asked for its OCR,
// and read by byte address with the block length set.
TEST(FsMount, AVersionOneCardMountsAndReads) {
    for (unsigned bits : {12u, 16u, 32u}) {
        SCOPED_TRACE(bits);
        sim::SdCardOptions o;
        o.version1 = true;
        Rig rig(volume(bits, 0x06), o);
        ASSERT_EQ(FSmount(), MOUNT_OK);
        EXPECT_EQ(rig.list("*.*"), (std::vector<std::string>{"README.TXT", "APP.HEX"}));
        EXPECT_EQ(rig.read("APP.HEX", 1, 100), kApp);
        EXPECT_EQ(rig.card->commands(8), 1u);
        EXPECT_EQ(rig.card->commands(58), 0u);
        EXPECT_EQ(rig.card->commands(16), 1u);
    }
}

TEST(FsMount, BringsTheCardUpSlowlyThenRunsAt12MHzWithTheClockIdlingHigh) {
    sim::Handheld hh;
    auto card = std::make_shared<sim::SdCard>(hh.dev, volume(16, {}));
    auto tap = std::make_shared<Tap>(hh.dev, card);
    hh.slot.insert(tap);
    sim::DirectFirmware fw(hh.dev);
    inithardware();
    uint32_t trisa = TRISA;
    Cycle t0 = hh.dev.now();
    ASSERT_NE(FSInit(), 0);

    ASSERT_GE(tap->log.size(), 20u);
    EXPECT_GE(tap->log[0].at - t0, from_ms(30)) << "30 ms power-up wait first";
    for (int i = 0; i < 10; i++) {
        EXPECT_FALSE(tap->log[i].selected) << "80 clocks deselected, byte " << i;
        EXPECT_EQ(tap->log[i].bit_cycles, 128u) << "SPI2BRG 63";
    }
    auto first_cmd = std::find_if(tap->log.begin(), tap->log.end(), [](auto& b) { return b.selected && b.mosi == 0x40; });
    ASSERT_NE(first_cmd, tap->log.end());
    EXPECT_EQ(first_cmd->bit_cycles, 128u) << "CMD0 at 187.5 kHz";
    auto read_cmd = std::find_if(tap->log.begin(), tap->log.end(), [](auto& b) { return b.selected && b.mosi == 0x51; });
    ASSERT_NE(read_cmd, tap->log.end());
    EXPECT_EQ(read_cmd->bit_cycles, 2u) << "CMD17 at 12 MHz";
    EXPECT_EQ(SPI2BRG, 0u);
    EXPECT_EQ(SPI2CON, 0x8260u) << "as the set-up left it: ON, SMP, CKP 1, CKE 0, master, standard buffer";
    EXPECT_EQ(LATA & 1, 1u) << "card deselected";
    EXPECT_EQ(TRISA, trisa) << "direction of RA0 untouched";
    EXPECT_FALSE(tap->log.back().selected) << "every transfer ends deselected";
}

struct BadCard {
    const char* name;
    bool inserted;
    sim::SdCardOptions opts;
    Cycle limit;
};

TEST(FsMount, CardsThatFailGiveUpWithinTheirTimeAndNeverMeetTheWatchdog) {
    sim::SdCardOptions never_ready, no_response, busy, error0, removed;
    never_ready.never_ready = true;
    no_response.no_response = true;
    busy.busy_forever = true;
    error0.error_at_block = 0;
    removed.remove_after_bytes = 40;
    for (const BadCard& c : {BadCard{"empty slot", false, {}, from_ms(100)},
                             BadCard{"never ready", true, never_ready, from_ms(1000)},
                             BadCard{"no response", true, no_response, from_ms(100)},
                             BadCard{"busy forever", true, busy, from_ms(1000)},
                             BadCard{"error token at block 0", true, error0, from_ms(1000)},
                             BadCard{"removed during start-up", true, removed, from_ms(1000)}}) {
        SCOPED_TRACE(c.name);
        Rig rig(c.inserted ? std::optional(volume(16, {})) : std::nullopt, c.opts);
        // Four attempts, one per pass of the main loop, which clears the watchdog in between.
        for (int attempt = 0; attempt < 4; attempt++) {
            Cycle took;
            EXPECT_NO_THROW(EXPECT_EQ(rig.mount(&took), 0));
            EXPECT_LT(took, c.limit);
            clearwdt();
        }
        EXPECT_EQ(rig.hh.dev.resets(sim::ResetCause::Watchdog), 0u);
    }
}

TEST(FsMount, EachMountStartsAfreshAndFreesTheFileSlot) {
    auto a = volume(16, {});
    auto b = volume(12, 0x04);
    Rig rig(a);
    ASSERT_NE(rig.mount(), 0);
    FSFILE* f = FSfopen("APP.HEX", "r");
    ASSERT_NE(f, nullptr);
    char buf[10];
    EXPECT_EQ(FSfread(buf, 1, 10, f), 10u);
    EXPECT_EQ(FSfopen("README.TXT", "r"), nullptr) << "one slot";
    uint64_t cmd0 = rig.card->commands(0);
    ASSERT_NE(rig.mount(), 0);
    EXPECT_GT(rig.card->commands(0), cmd0) << "the card is initialised again";
    EXPECT_EQ(FSfread(buf, 1, 10, f), 0u) << "the handle of the earlier mount is gone";
    FSFILE* g = FSfopen("APP.HEX", "r");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(FSfread(buf, 1, 10, g), 10u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(kApp.begin(), kApp.begin() + 10));

    // Another card in the slot: the search state of the old one does not carry over.
    SearchRec rec;
    ASSERT_EQ(FindFirst("*.*", 0x27, &rec), 0);
    rig.hh.slot.insert(std::make_shared<sim::SdCard>(rig.hh.dev, b));
    ASSERT_NE(rig.mount(), 0);
    EXPECT_EQ(FindNext(&rec), -1);
    EXPECT_EQ(rig.list("*.HEX"), std::vector<std::string>{"APP.HEX"});
    rig.hh.slot.remove();
    EXPECT_EQ(rig.mount(), 0);
    EXPECT_EQ(FindFirst("*.*", 0x27, &rec), -1) << "nothing mounted after a failed mount";
}
