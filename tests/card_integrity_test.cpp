// The whole loader on cards that are not the usual one: a card with bit errors on the bus
// never gets a corrupted image started, a version-1 card and a FAT12 card in a type-0x01
// partition load as any other, and the application finds SPI2 as the set-up left it.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/hexgen.h"
#include "support/scenario.h"

using namespace scenario;
using sim::Button;
using sim::CardEntry;

namespace {

class CardIntegrity : public ::testing::TestWithParam<BackendKind> {};

constexpr uint32_t kRegion = 0x1D008000;
constexpr uint32_t kEntryOffset = 0x1000;  // 0x9D009000 in the region
constexpr uint32_t SPI2CON = 0xBF805A00, SPI2BRG = 0xBF805A30;

// An application that loops at its entry (b . ; nop), with data around it, `n` bytes.
std::vector<uint8_t> looping_app(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + i / 253);
    const uint8_t loop[8] = {0xFF, 0xFF, 0x00, 0x10, 0, 0, 0, 0};
    std::copy(loop, loop + 8, v.begin() + kEntryOffset);
    return v;
}

// From power-on: the loader, the card, the list, LOAD, PROGRAM, until the application starts or
// the run stops on a message. True if it started.
bool load_and_start(Scenario& s, std::vector<uint8_t> card, sim::SdCardOptions opts = {},
                    std::shared_ptr<sim::SdCard>* inserted = nullptr) {
    s.enter_loader();
    auto c = s.insert_card(std::move(card), opts);
    if (inserted) *inserted = c;
    // A card that cannot be mounted or listed ends in "REMOVE CARD", a failed check in the error.
    s.run_until([&] { return s.shows(".HEX file") || s.shows("REMOVE CARD"); }, from_ms(8000));
    if (!s.shows(".HEX file")) return false;
    s.run_for(from_ms(50));
    s.press(Button::B4);
    s.run_until([&] { return s.shows("PROGRAM          EXIT") || s.shows("Something went bad!"); }, from_ms(3000));
    if (!s.shows("PROGRAM          EXIT")) return false;
    s.press(Button::B1);
    s.run_until([&] { return s.dev().app_started() || s.shows("Something went bad!") || s.shows("WARNING!"); },
                from_ms(20000));
    return s.dev().app_started().has_value();
}

bool flash_holds(Scenario& s, const std::vector<uint8_t>& app) {
    for (size_t i = 0; i < app.size(); i++)
        if (s.flash_byte(kRegion + uint32_t(i)) != app[i]) return false;
    return true;
}

}  // namespace

// 5% of the block reads come with a flipped bit. With the CRC16 of the true data (an error on
// the bus) the driver reads them again, and every run starts the application exactly as the
// file has it; with the CRC16 of the flipped data (an error inside the card) the HEX records'
// checksums and the mount's checks stop the run: no corrupted image is ever started.
TEST_P(CardIntegrity, BitErrorsInFivePercentOfTheReadsNeverStartACorruptedImage) {
    const auto app = looping_app(24 * 1024);
    const auto card = card_image({CardEntry::file("APP.HEX", bytes_of(hexgen::app_file(app)))});
    for (bool crc_matches : {false, true}) {
        const unsigned runs = (GetParam() == BackendKind::Mips ? 8 : 4) / (crc_matches ? 2 : 1);
        SCOPED_TRACE(crc_matches ? "errors inside the card" : "errors on the bus");
        unsigned started = 0, corrupted = 0;
        uint64_t flipped = 0, reads = 0;
        for (unsigned seed = 1; seed <= runs; seed++) {
            SCOPED_TRACE(seed);
            Scenario s(GetParam());
            sim::SdCardOptions o;
            o.flips.rate = 0.05;
            o.flips.seed = seed;
            o.flips.crc_matches = crc_matches;
            std::shared_ptr<sim::SdCard> c;
            bool ok = load_and_start(s, card, o, &c);
            flipped += c->flipped_reads();
            reads += c->blocks_read();
            started += ok;
            corrupted += ok && !flash_holds(s, app);
        }
        std::printf("[ %s ] %s: %u of %u runs started, %u of them corrupted; %llu of %llu block reads flipped\n",
                    backend_name(GetParam()), crc_matches ? "errors inside the card" : "errors on the bus", started,
                    runs, corrupted, (unsigned long long)flipped, (unsigned long long)reads);
        EXPECT_EQ(corrupted, 0u);
        EXPECT_GT(flipped, 0u);
        if (!crc_matches) EXPECT_EQ(started, runs) << "three bad copies of one block in a row are all but impossible at 5%";
    }
}

TEST_P(CardIntegrity, AVersionOneCardLoadsAndStarts) {
    const auto app = looping_app(8 * 1024);
    Scenario s(GetParam());
    sim::SdCardOptions o;
    o.version1 = true;
    ASSERT_TRUE(load_and_start(s, card_image({CardEntry::file("APP.HEX", bytes_of(hexgen::app_file(app)))}), o))
        << s.screen();
    EXPECT_TRUE(flash_holds(s, app));
}

// A card image of 20 MB is a standard-capacity card, as a real one of its size: byte addresses,
// its block length set, and the application loads and starts as from any other.
TEST_P(CardIntegrity, AStandardCapacityCardImageLoadsAndStarts) {
    const auto app = looping_app(8 * 1024);
    auto image = card_image({CardEntry::file("APP.HEX", bytes_of(hexgen::app_file(app)))});
    std::string err;
    auto opts = sim::SdCard::options_for(sim::CardStore(image), std::nullopt, &err);
    ASSERT_TRUE(opts) << err;
    EXPECT_FALSE(opts->high_capacity);
    Scenario s(GetParam());
    std::shared_ptr<sim::SdCard> c;
    ASSERT_TRUE(load_and_start(s, image, *opts, &c)) << s.screen();
    EXPECT_TRUE(flash_holds(s, app));
    EXPECT_EQ(c->kind(), sim::CardKind::Sdsc);
    EXPECT_GE(c->commands(16), 1u) << "the block length set at every mount";
    EXPECT_GE(c->commands(58), 1u) << "the capacity class asked for";
    // Today's firmware clocks the card and the panel as they take them: nothing misused, and of the
    // readings in doubt only the panel's depth 00.
    EXPECT_TRUE(s.dev().misuse().entries().empty());
    for (auto& [key, e] : s.dev().doubts().entries())
        EXPECT_EQ(key.first + ": " + key.second, "panel: colour depth 00 taken as 65k colours (256 under another reading)");
}

TEST_P(CardIntegrity, AFat12CardInAType01PartitionLoadsAndStarts) {
    const auto app = looping_app(8 * 1024);
    sim::CardImageSpec spec;
    spec.fat_bits = 12;
    spec.size_bytes = 4ull << 20;
    spec.partition_type = 0x01;
    spec.entries = {CardEntry::file("APP.HEX", bytes_of(hexgen::app_file(app)))};
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    ASSERT_FALSE(img.empty()) << err;
    ASSERT_EQ(img[446 + 4], 0x01);
    Scenario s(GetParam());
    ASSERT_TRUE(load_and_start(s, img)) << s.screen();
    EXPECT_TRUE(flash_holds(s, app));
}

// The set-up leaves SPI2CON 0x0260 and ON; the card driver changes only the rate.
TEST_P(CardIntegrity, TheApplicationFindsSpi2AsTheSetUpLeftItAtTheCardsRate) {
    const auto app = looping_app(8 * 1024);
    Scenario s(GetParam());
    ASSERT_TRUE(load_and_start(s, card_image({CardEntry::file("APP.HEX", bytes_of(hexgen::app_file(app)))})))
        << s.screen();
    EXPECT_EQ(s.dev().peek(SPI2CON & 0x1FFFFFFF), 0x8260u);
    EXPECT_EQ(s.dev().peek(SPI2BRG & 0x1FFFFFFF), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CardIntegrity, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
