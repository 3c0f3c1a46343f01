// The SD card model on its own: the protocol as the card answers it, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "handheld.h"
#include "parts/sdcard.h"

using namespace sim;

namespace {

// Talks to the card as a host would, one selected byte at a time.
struct Host {
    Device dev;
    std::shared_ptr<SdCard> card;
    // The bus at 400 kHz in mode 0, as a host clocks a card that starts.
    explicit Host(std::vector<uint8_t> image, SdCardOptions o = {}) : card(std::make_shared<SdCard>(dev, image, o)) {
        card->clocking({SdCard::kIdentificationMaxHz, 0, true});
    }

    uint8_t xfer(uint8_t b, bool selected = true) {
        dev.advance(16);
        return uint8_t(card->exchange(b, 8, selected));
    }
    // Sends a command frame (CRC computed unless given) and returns the first non-0xFF byte
    // within 16 bytes, with the number of 0xFF bytes before it in *delay.
    uint8_t cmd(uint8_t index, uint32_t arg, int crc = -1, unsigned* delay = nullptr) {
        uint8_t f[6] = {uint8_t(0x40 | index), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg), 0};
        f[5] = crc >= 0 ? uint8_t(crc) : uint8_t(SdCard::crc7(f, 5) << 1 | 1);
        for (uint8_t b : f) xfer(b);
        for (unsigned i = 0; i < 16; i++) {
            uint8_t r = xfer(0xFF);
            if (r != 0xFF) {
                if (delay) *delay = i;
                return r;
            }
        }
        return 0xFF;
    }
    uint32_t read32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | xfer(0xFF);
        return v;
    }
    // CMD0, CMD8, ACMD41 (HCS) until ready or `limit` tries, 1 ms apart.
    bool init(bool hcs = true, int limit = 1000) {
        if (cmd(0, 0, 0x95) != 0x01) return false;
        cmd(8, 0x1AA, 0x87);
        read32();
        for (int i = 0; i < limit; i++) {
            cmd(55, 0);
            if (cmd(41, hcs ? 0x40000000 : 0) == 0) return true;
            dev.advance(from_ms(1));
        }
        return false;
    }
    // The bytes after R1 of CMD17 up to and including the first token, waiting at most `limit`.
    int token(Cycle limit = from_ms(200)) {
        Cycle end = dev.now() + limit;
        while (dev.now() < end) {
            uint8_t b = xfer(0xFF);
            if (b != 0xFF) return b;
        }
        return -1;
    }
};

std::vector<uint8_t> numbered_blocks(uint32_t n) {
    std::vector<uint8_t> img(size_t(n) * 512);
    for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i / 512 * 7 + i);
    return img;
}

}  // namespace

TEST(SdCardCrc, MatchesTheKnownFramesAndChecks) {
    struct Frame {
        uint8_t bytes[5];
        uint8_t crc_byte;
    };
    for (Frame f : {Frame{{0x40, 0, 0, 0, 0}, 0x95}, Frame{{0x48, 0, 0, 1, 0xAA}, 0x87}, Frame{{0x77, 0, 0, 0, 0}, 0x65},
                    Frame{{0x69, 0x40, 0, 0, 0}, 0x77}, Frame{{0x7A, 0, 0, 0, 0}, 0xFD}, Frame{{0x50, 0, 0, 2, 0}, 0x15},
                    Frame{{0x51, 0, 0, 0, 0}, 0x55}})
        EXPECT_EQ(SdCard::crc7(f.bytes, 5) << 1 | 1, f.crc_byte) << std::hex << int(f.bytes[0]);
    std::vector<uint8_t> ff(512, 0xFF), zero(512, 0);
    EXPECT_EQ(SdCard::crc16(ff.data(), 512), 0x7FA1);
    EXPECT_EQ(SdCard::crc16(zero.data(), 512), 0x0000);
    EXPECT_EQ(SdCard::crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
}

TEST(SdCardProtocol, StartsOnlyOnACorrectCmd0AndChecksTheCrcOfCmd0AndCmd8) {
    Host h(numbered_blocks(4));
    EXPECT_EQ(h.cmd(0, 0, 0x94), 0xFF) << "a bad CMD0 is not heard before SPI mode";
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x87), 0xFF) << "nothing but CMD0 is heard before SPI mode";
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0x01);
    EXPECT_EQ(h.cmd(0, 0, 0x01), 0x09) << "CRC error while idle";
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x01), 0x09);
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x87), 0x01);
    EXPECT_EQ(h.read32(), 0x000001AAu) << "R7 echoes the voltage and check pattern";
    EXPECT_EQ(h.cmd(8, 0x2C5), 0x01);
    EXPECT_EQ(h.read32(), 0x000000C5u) << "a voltage the card does not take is not echoed";
    EXPECT_EQ(h.cmd(17, 0), 0x05) << "no reads while idle";
    EXPECT_EQ(h.cmd(41, 0x40000000), 0x05) << "ACMD41 needs CMD55 first";
    EXPECT_EQ(h.card->commands(0), 3u);
    EXPECT_EQ(h.card->commands(8), 4u);
}

TEST(SdCardProtocol, DeselectedCardIgnoresEverythingAndAbandonsAnAnswer) {
    Host h(numbered_blocks(4));
    for (uint8_t b : {0x40, 0, 0, 0, 0, 0x95}) EXPECT_EQ(h.xfer(b, false), 0xFF);
    EXPECT_EQ(h.card->total_commands(), 0u);
    ASSERT_TRUE(h.init());
    // A read under way stops when the card is deselected.
    EXPECT_EQ(h.cmd(17, 0), 0x00);
    h.xfer(0xFF, false);
    EXPECT_EQ(h.token(), -1);
}

TEST(SdCardProtocol, BecomesReadyAfterItsTimeAndHighCapacityOnlyWithHcs) {
    SdCardOptions o;
    o.ready_after = from_ms(50);
    {
        Host h(numbered_blocks(4), o);
        Cycle t0 = h.dev.now();
        ASSERT_TRUE(h.init());
        EXPECT_GE(h.dev.now() - t0, from_ms(50));
        EXPECT_LT(h.dev.now() - t0, from_ms(53));
        EXPECT_EQ(h.cmd(58, 0), 0x00);
        EXPECT_EQ(h.read32(), 0xC0FF8000u) << "power-up done and CCS";
    }
    {
        Host h(numbered_blocks(4), o);
        EXPECT_FALSE(h.init(false, 200)) << "a high-capacity card stays idle without HCS";
        EXPECT_EQ(h.cmd(58, 0), 0x01);
        EXPECT_EQ(h.read32(), 0x00FF8000u) << "not powered up yet";
    }
    o.high_capacity = false;
    {
        Host h(numbered_blocks(4), o);
        ASSERT_TRUE(h.init(false));
        EXPECT_EQ(h.cmd(58, 0), 0x00);
        EXPECT_EQ(h.read32(), 0x80FF8000u) << "standard capacity: no CCS";
        EXPECT_EQ(h.cmd(16, 1024), 0x40) << "only 512-byte blocks";
        EXPECT_EQ(h.cmd(16, 512), 0x00);
    }
    o.never_ready = true;
    Host h(numbered_blocks(4), o);
    EXPECT_FALSE(h.init(true, 300));
}

TEST(SdCardProtocol, ReadsBlocksByNumberOrByByteAddressWithTheirCrc) {
    for (bool hc : {true, false}) {
        SCOPED_TRACE(hc ? "high capacity" : "standard capacity");
        SdCardOptions o;
        o.high_capacity = hc;
        o.access_delay = from_us(300);
        o.response_delay = 3;
        auto img = numbered_blocks(8);
        Host h(img, o);
        ASSERT_TRUE(h.init(hc));
        unsigned delay = 99;
        EXPECT_EQ(h.cmd(17, hc ? 5 : 5 * 512, -1, &delay), 0x00);
        EXPECT_EQ(delay, 3u);
        Cycle t0 = h.dev.now();
        EXPECT_EQ(h.token(), 0xFE);
        EXPECT_GE(h.dev.now() - t0, from_us(300) - 16 * 4);
        std::vector<uint8_t> got;
        for (int i = 0; i < 512; i++) got.push_back(h.xfer(0xFF));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), img.begin() + 5 * 512));
        uint16_t crc = uint16_t(h.xfer(0xFF) << 8);
        crc |= h.xfer(0xFF);
        EXPECT_EQ(crc, SdCard::crc16(img.data() + 5 * 512, 512));
        // Past the end: the out-of-range error token.
        EXPECT_EQ(h.cmd(17, hc ? 8 : 8 * 512), 0x00);
        EXPECT_EQ(h.token(), 0x08);
        if (!hc) EXPECT_EQ(h.cmd(17, 100), 0x20) << "a byte address off a block boundary";
        EXPECT_EQ(h.card->blocks_read(), 1u);
        EXPECT_EQ(h.card->commands(17), hc ? 2u : 3u);
    }
}

TEST(SdCardFaults, ErrorTokenBusyForeverNoResponse) {
    SdCardOptions o;
    o.error_at_block = 2;
    {
        Host h(numbered_blocks(4), o);
        ASSERT_TRUE(h.init());
        EXPECT_EQ(h.cmd(17, 1), 0x00);
        EXPECT_EQ(h.token(), 0xFE);
        for (int i = 0; i < 514; i++) h.xfer(0xFF);
        EXPECT_EQ(h.cmd(17, 2), 0x00);
        EXPECT_EQ(h.token(), 0x01);
    }
    o = {};
    o.busy_forever = true;
    {
        Host h(numbered_blocks(4), o);
        ASSERT_TRUE(h.init());
        EXPECT_EQ(h.cmd(17, 1), 0x00);
        EXPECT_EQ(h.token(from_ms(500)), -1);
    }
    o = {};
    o.no_response = true;
    Host h(numbered_blocks(4), o);
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0xFF);
}

TEST(SdCardFaults, RemovedAfterNBytesLeavesTheSlotAndAnswersNoMore) {
    Handheld hh;
    SdCardOptions o;
    o.remove_after_bytes = 10;
    auto card = std::make_shared<SdCard>(hh.dev, numbered_blocks(4), o);
    hh.slot.insert(card);
    card->clocking({SdCard::kIdentificationMaxHz, 0, true});  // SPI2 stays off: the test clocks the card
    EXPECT_TRUE(hh.slot.occupied());
    uint8_t last = 0;
    for (uint8_t b : {0x40, 0, 0, 0, 0, 0x95, 0xFF, 0xFF, 0xFF, 0xFF}) last = uint8_t(hh.slot.exchange(b, 8, true));
    (void)last;
    EXPECT_EQ(card->selected_bytes(), 10u);
    EXPECT_EQ(card->exchange(0x40, 8, true), 0xFFu);
    hh.dev.advance(1);  // the slot lets it go once the exchange has ended
    EXPECT_FALSE(hh.slot.occupied());
}

TEST(SdCardLifecycle, PowerCutTakesItOutOfSpiMode) {
    Host h(numbered_blocks(4));
    ASSERT_TRUE(h.init());
    h.dev.power_cut();
    h.dev.power_on();
    EXPECT_EQ(h.cmd(17, 0), 0xFF) << "back in SD bus mode";
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0x01);
}

TEST(SdCardLifecycle, FromFileRefusesWhatCannotBeACardAndPadsAPartialBlock) {
    Device dev;
    std::string dir = testing::TempDir() + "/sdcard_test_files";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/card.img";
    struct Case {
        const char* what;
        std::string path;
        std::string content;  // written to `path` first, unless empty and the path is not `path`
        const char* says;
    } cases[] = {
        {"missing", dir + "/none.img", "", "cannot open"},
        {"a directory", dir, "", "a directory"},
        {"empty", path, "", "empty"},
        {"less than a sector", path, std::string(511, 'x'), "too small"},
    };
    for (const Case& c : cases) {
        if (c.path == path) std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        std::string err;
        EXPECT_EQ(SdCard::from_file(dev, c.path, {}, &err), nullptr) << c.what;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.path), std::string::npos) << c.what << ": the message names the file: " << err;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(700, 'x');
    std::string err;
    auto card = SdCard::from_file(dev, path, {}, &err);
    ASSERT_NE(card, nullptr) << err;
    EXPECT_EQ(card->blocks(), 2u);
    EXPECT_EQ(card->store().sector(1)[699 - 512], 'x');
    EXPECT_EQ(card->store().sector(1)[700 - 512], 0);
    EXPECT_EQ(card->store().sector(1)[511], 0);
    std::filesystem::remove_all(dir);
}

// A card image file is mapped: a sparse 32 GiB file opens at once, reads what it holds at both
// ends, and a written sector is seen by the card but never reaches the file.
TEST(SdCardLifecycle, AMappedImageOfAnySizeReadsLazilyAndKeepsWritesToItself) {
    std::string path = testing::TempDir() + "/sdcard_test_sparse.img";
    constexpr uint64_t kSize = 32ull << 30;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "first";
        f.seekp(std::streamoff(kSize - 4));
        f << "last";
    }
    std::string err;
    auto store = CardStore::open(path, &err);
    ASSERT_NE(store, nullptr) << err;
    ASSERT_EQ(store->sectors(), kSize / 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->sector(0)), 5), "first");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->sector(kSize / 512 - 1) + 508), 4), "last");
    EXPECT_EQ(store->sector(kSize / 1024)[17], 0) << "a hole reads as zeros";

    std::vector<uint8_t> block(512, 0xA5);
    store->write(0, block.data());
    store->write(kSize / 512 - 1, block.data());
    EXPECT_EQ(store->sector(0)[0], 0xA5);
    EXPECT_EQ(store->sector(kSize / 512 - 1)[511], 0xA5);
    EXPECT_EQ(store->sector(1)[0], 0) << "only the written sectors change";
    store.reset();
    std::ifstream f(path, std::ios::binary);
    std::string head(5, '\0');
    f.read(head.data(), 5);
    EXPECT_EQ(head, "first") << "the file itself is never written";
    EXPECT_EQ(std::filesystem::file_size(path), kSize);
    std::remove(path.c_str());
}

TEST(SdCardFaults, BitFlipsInChosenReadsWithTheTrueOrTheFlippedCrc) {
    auto img = numbered_blocks(4);
    for (bool crc_matches : {false, true}) {
        SCOPED_TRACE(crc_matches ? "CRC of the flipped data" : "CRC of the true data");
        SdCardOptions o;
        o.flips.reads = {1, 3};
        o.flips.crc_matches = crc_matches;
        Host h(img, o);
        ASSERT_TRUE(h.init());
        for (uint32_t read = 0; read < 4; read++) {
            EXPECT_EQ(h.cmd(17, 2), 0x00);
            EXPECT_EQ(h.token(), 0xFE);
            std::vector<uint8_t> got;
            for (int i = 0; i < 512; i++) got.push_back(h.xfer(0xFF));
            uint16_t crc = uint16_t(h.xfer(0xFF) << 8);
            crc |= h.xfer(0xFF);
            const uint8_t* truth = img.data() + 2 * 512;
            unsigned wrong_bits = 0;
            for (int i = 0; i < 512; i++) wrong_bits += unsigned(__builtin_popcount(got[i] ^ truth[i]));
            bool flipped = read == 1 || read == 3;
            EXPECT_EQ(wrong_bits, flipped ? 1u : 0u) << read;
            EXPECT_EQ(crc, SdCard::crc16(flipped && crc_matches ? got.data() : truth, 512)) << read;
        }
        EXPECT_EQ(h.card->flipped_reads(), 2u);
    }
    // At a rate: about that share of reads, the same ones for the same seed.
    auto flipped_at = [&](uint64_t seed) {
        SdCardOptions o;
        o.flips.rate = 0.05;
        o.flips.seed = seed;
        Host h(img, o);
        EXPECT_TRUE(h.init());
        std::vector<bool> which;
        for (int read = 0; read < 400; read++) {
            uint64_t before = h.card->flipped_reads();
            h.cmd(17, uint32_t(read % 4));
            h.token();
            for (int i = 0; i < 514; i++) h.xfer(0xFF);
            which.push_back(h.card->flipped_reads() != before);
        }
        return which;
    };
    auto a = flipped_at(7);
    EXPECT_EQ(a, flipped_at(7));
    EXPECT_NE(a, flipped_at(8));
    size_t n = size_t(std::count(a.begin(), a.end(), true));
    EXPECT_GE(n, 8u);
    EXPECT_LE(n, 35u);
}

TEST(SdCardProtocol, AVersionOneCardCallsCmd8IllegalAndIsStandardCapacity) {
    SdCardOptions o;
    o.version1 = true;
    Host h(numbered_blocks(4), o);
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0x01);
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x87), 0x05);
    EXPECT_EQ(h.xfer(0xFF), 0xFF) << "no R7 after it";
    ASSERT_TRUE(h.init(false));
    EXPECT_EQ(h.cmd(58, 0), 0x00);
    EXPECT_EQ(h.read32(), 0x80FF8000u) << "no CCS";
    EXPECT_EQ(h.cmd(16, 512), 0x00);
    EXPECT_EQ(h.cmd(17, 1), 0x20) << "byte addresses";
}

// The card follows modes 0 and 3 only, at up to 400 kHz until it is ready and up to 25 MHz
// after; a word it cannot follow reads 0xFF, loses the command under way and is noted.
TEST(SdCardBus, TakesOnlyTheClockAndModesItFollowsInEachState) {
    struct Case {
        const char* what;
        SpiClocking bus;
        bool ready;       // clocked so after the card's initialisation
        const char* refused;  // the ledger's text; nullptr: understood
    } cases[] = {
        {"400 kHz, mode 0", {400'000, 0, true}, false, nullptr},
        {"400 kHz, mode 3", {400'000, 3, true}, false, nullptr},
        {"a little above 400 kHz while starting", {400'001, 0, true}, false,
         "word clocked above 400 kHz before the card's initialisation ended"},
        {"12 MHz while starting", {12'000'000, 3, true}, false,
         "word clocked above 400 kHz before the card's initialisation ended"},
        {"mode 1", {400'000, 1, true}, false, "word in SPI mode 1 or 2 (the card takes modes 0 and 3)"},
        {"mode 2", {400'000, 2, true}, true, "word in SPI mode 1 or 2 (the card takes modes 0 and 3)"},
        {"not master", {400'000, 0, false}, false, "word clocked by a module that is not master (no clock on the bus)"},
        {"25 MHz once ready", {25'000'000, 0, true}, true, nullptr},
        {"12 MHz, mode 3, once ready", {12'000'000, 3, true}, true, nullptr},
        {"above 25 MHz once ready", {25'000'001, 0, true}, true, "word clocked above 25 MHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h(numbered_blocks(4));
        if (c.ready) ASSERT_TRUE(h.init());
        uint64_t commands = h.card->total_commands();
        h.card->clocking(c.bus);
        uint8_t r1 = h.cmd(c.ready ? 58 : 0, 0, c.ready ? -1 : 0x95);
        auto& ledger = h.dev.misuse().entries();
        if (!c.refused) {
            EXPECT_EQ(r1, c.ready ? 0x00 : 0x01);
            EXPECT_TRUE(ledger.empty());
            continue;
        }
        EXPECT_EQ(r1, 0xFF) << "not understood";
        ASSERT_EQ(ledger.size(), 1u);
        EXPECT_EQ(ledger.begin()->first.first, "card");
        EXPECT_EQ(ledger.begin()->first.second, c.refused);
        EXPECT_EQ(ledger.begin()->second.count, 6u + 16u) << "the frame and every poll of the answer";
        EXPECT_EQ(h.card->total_commands(), commands) << "no command taken";
    }
}

TEST(SdCardBus, AWordItCannotFollowLosesTheCommandUnderWayAndCmd0ReturnsItToTheSlowClock) {
    Host h(numbered_blocks(4));
    ASSERT_TRUE(h.init());
    h.card->clocking({12'000'000, 0, true});
    // Four bytes of a CMD17, one at 50 MHz, then the last (no start of a frame): the command is
    // lost.
    for (uint8_t b : {0x51, 0, 0, 0}) h.xfer(b);
    h.card->clocking({50'000'000, 0, true});
    EXPECT_EQ(h.xfer(0), 0xFF);
    h.card->clocking({12'000'000, 0, true});
    h.xfer(0xFF);
    EXPECT_EQ(h.card->commands(17), 0u);
    EXPECT_EQ(h.cmd(17, 1), 0x00) << "the next whole command is heard";
    EXPECT_EQ(h.token(), 0xFE);
    // CMD0 starts the initialisation again: 12 MHz is too fast from then on, even for its answer.
    for (int i = 0; i < 514; i++) h.xfer(0xFF);
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0xFF);
    EXPECT_EQ(h.card->commands(0), 2u);
    h.card->clocking({400'000, 0, true});
    EXPECT_EQ(h.cmd(55, 0), 0x01);
    EXPECT_EQ(h.dev.misuse().entries().size(), 2u);
}

// The kind of a card made from an image: by its size as real cards go (standard capacity up to
// 2 GB), or as asked, where a standard-capacity card larger than 2 GB cannot be.
TEST(SdCardKind, ByTheImageSizeOrAsAskedButNoStandardCapacityOver2GB) {
    EXPECT_EQ(card_kind_by_size(1), CardKind::Sdsc);
    EXPECT_EQ(card_kind_by_size(kStandardCapacityMaxBytes / 512), CardKind::Sdsc);
    EXPECT_EQ(card_kind_by_size(kStandardCapacityMaxBytes / 512 + 1), CardKind::Sdhc);
    EXPECT_EQ(parse_card_kind("sdsc"), CardKind::Sdsc);
    EXPECT_EQ(parse_card_kind("sdhc"), CardKind::Sdhc);
    EXPECT_EQ(parse_card_kind("SDHC"), std::nullopt);
    EXPECT_EQ(card_kind_refusal(CardKind::Sdhc, 8), "");
    EXPECT_NE(card_kind_refusal(CardKind::Sdsc, kStandardCapacityMaxBytes / 512 + 1).find("at most 2 GB"),
              std::string::npos);

    std::string dir = testing::TempDir() + "/sdcard_kind_files";
    std::filesystem::create_directories(dir);
    struct Case {
        uint64_t bytes;
        std::optional<CardKind> asked;
        std::optional<CardKind> made;  // nullopt: refused
    } cases[] = {
        {64 << 10, std::nullopt, CardKind::Sdsc},
        {64 << 10, CardKind::Sdhc, CardKind::Sdhc},
        {kStandardCapacityMaxBytes, std::nullopt, CardKind::Sdsc},
        {kStandardCapacityMaxBytes + 512, std::nullopt, CardKind::Sdhc},
        {kStandardCapacityMaxBytes + 512, CardKind::Sdsc, std::nullopt},
    };
    Device dev;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.asked ? std::string(" as ") + card_kind_name(*c.asked) : ""));
        std::string path = dir + "/card.img";
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << "x";
        std::filesystem::resize_file(path, c.bytes);  // sparse
        std::string err;
        auto card = SdCard::from_file(dev, path, c.asked, &err);
        if (!c.made) {
            EXPECT_EQ(card, nullptr);
            EXPECT_NE(err.find("at most 2 GB"), std::string::npos) << err;
            EXPECT_NE(err.find(path), std::string::npos) << err;
            continue;
        }
        ASSERT_NE(card, nullptr) << err;
        EXPECT_EQ(card->kind(), *c.made);
        EXPECT_EQ(card->options().high_capacity, *c.made == CardKind::Sdhc);
    }
    std::filesystem::remove_all(dir);
}

namespace {
// `width` bits of a 128-bit register from bit `low`.
uint32_t bits_of(const std::array<uint8_t, 16>& r, unsigned low, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = width; i-- > 0;) v = v << 1 | ((r[15 - (low + i) / 8] >> ((low + i) % 8)) & 1);
    return v;
}
}  // namespace

// CMD9: the CSD of the card's kind, telling its size; a standard-capacity card's version-1 CSD
// rounds down to what its fields can say.
TEST(SdCardKind, TheCsdTellsTheKindAndTheSize) {
    struct Case {
        uint64_t bytes;
        bool high_capacity;
        uint64_t told;  // the capacity the CSD gives, in bytes
    } cases[] = {
        {20ull << 20, false, 20ull << 20},   {1ull << 30, false, 1ull << 30},
        {2ull << 30, false, 2ull << 30},     {(2ull << 30) - 512, false, (2ull << 30) - (1ull << 19)},
        {32ull << 30, true, 32ull << 30},    {20ull << 20, true, 20ull << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.high_capacity ? " sdhc" : " sdsc"));
        SdCardOptions o;
        o.high_capacity = c.high_capacity;
        Device dev;
        // The size alone matters: a sparse file of that many bytes.
        std::string path = testing::TempDir() + "/sdcard_csd.img";
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << "x";
        std::filesystem::resize_file(path, c.bytes);
        std::string err;
        auto store = CardStore::open(path, &err);
        ASSERT_NE(store, nullptr) << err;
        SdCard card(dev, store, o);
        auto r = card.csd();
        EXPECT_EQ(r[15], uint8_t(SdCard::crc7(r.data(), 15) << 1 | 1));
        EXPECT_EQ(bits_of(r, 126, 2), c.high_capacity ? 1u : 0u);
        uint64_t told = c.high_capacity ? (uint64_t(bits_of(r, 48, 22)) + 1) << 19
                                        : (uint64_t(bits_of(r, 62, 12)) + 1) << (bits_of(r, 47, 3) + 2)
                                                                           << bits_of(r, 80, 4);
        EXPECT_EQ(told, c.told);
        std::filesystem::remove(path);
    }
    // Over the bus: R1, then the register as a data block with its CRC16.
    Host h(numbered_blocks(40960));
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0x01);
    EXPECT_EQ(h.cmd(9, 0), 0x05) << "not while idle";
    SdCardOptions sdsc;
    sdsc.high_capacity = false;
    Host s(numbered_blocks(40960), sdsc);
    ASSERT_TRUE(s.init());
    EXPECT_EQ(s.cmd(9, 0), 0x00);
    EXPECT_EQ(s.token(), 0xFE);
    std::array<uint8_t, 16> got{};
    for (auto& b : got) b = s.xfer(0xFF);
    EXPECT_EQ(got, s.card->csd());
    uint16_t crc = uint16_t(s.xfer(0xFF) << 8);
    crc |= s.xfer(0xFF);
    EXPECT_EQ(crc, SdCard::crc16(got.data(), 16));
}
