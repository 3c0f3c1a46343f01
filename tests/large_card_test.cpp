// Large legal cards, made at test time: a root directory full of deleted entries, a FAT32 root
// of 20,000 entries, a file of 130,000 clusters, a 2 MB file scattered over the FAT. Each one is
// listed, loaded, programmed and started with no watchdog reset on the way; the largest gap
// between two watchdog clears is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/large_cards.h"
#include "support/scenario.h"

using namespace scenario;
using large_cards::LargeCard;
using sim::Button;

namespace {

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

class LargeCards : public ::testing::TestWithParam<BackendKind> {};

}  // namespace

TEST_P(LargeCards, ListLoadAndStartWithoutAWatchdogReset) {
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
        const std::vector<uint8_t>& image = large_cards::image();
        for (size_t i = 0; i < image.size(); i++)
            if (s.flash_byte(0x1D008000 + uint32_t(i)) != image[i]) {
                ADD_FAILURE() << "flash differs at +" << i;
                break;
            }
        double gap_ms = double(s.dev().wdt().largest_gap()) / double(from_ms(1));
        std::printf("[ %s ] %s: largest watchdog gap %.1f ms, started after %.1f s\n", backend_name(GetParam()), c.name,
                    gap_ms, sim::to_seconds(*s.dev().app_started()));
        RecordProperty(c.name, std::to_string(gap_ms) + " ms");
    };
    for (const LargeCard& c : large_cards::cards()) run_card(c);
}

INSTANTIATE_TEST_SUITE_P(Backends, LargeCards, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
