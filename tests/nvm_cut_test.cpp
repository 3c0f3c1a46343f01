// Power cuts injected by the flash controller model: before, half-way through and after a
// chosen operation, with what a cut half-way leaves in flash.
#include <gtest/gtest.h>

#include <cstring>

#include "device.h"
#include "pic32/nvm.h"

using namespace sim;

namespace {

constexpr uint32_t NVMCON = 0xBF80F400, NVMCONSET = 0xBF80F408, NVMKEY = 0xBF80F410, NVMADDR = 0xBF80F420,
                   NVMDATA = 0xBF80F430, NVMSRCADDR = 0xBF80F440;

// Starts one operation the way do_flash does, then lets its time pass.
void run_op(Device& dev, uint32_t op, uint32_t addr, uint32_t data = 0, uint32_t src = 0) {
    dev.cpu_write(NVMADDR, addr, 4);
    dev.cpu_write(NVMDATA, data, 4);
    dev.cpu_write(NVMSRCADDR, src, 4);
    dev.cpu_write(NVMCON, op | 0x4000, 4);
    dev.cpu_write(NVMKEY, 0xAA996655, 4);
    dev.cpu_write(NVMKEY, 0x556699AA, 4);
    dev.cpu_write(NVMCONSET, 0x8000, 4);
    for (int i = 0; i < 100 && dev.powered() && dev.nvm().busy(); i++) dev.advance(from_ms(1));
}

uint32_t flash_word(Device& dev, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, dev.bus().flash.data() + (addr - kFlashBase), 4);
    return w;
}

struct CutCase {
    const char* what;
    uint32_t op;
    Nvm::CutPhase phase;
    double fraction;
    // Words of the target after the cut: [count, value] runs from its first word on.
    std::vector<std::pair<uint32_t, uint32_t>> words;
    bool logged_completed;
};

}  // namespace

TEST(NvmCut, LeavesTheOperationUndoneHalfDoneOrDone) {
    using P = Nvm::CutPhase;
    const CutCase cases[] = {
        {"erase, before", 4, P::Before, 0.5, {{256, 0x00000000}}, false},
        {"erase, half-way", 4, P::Middle, 0.5, {{128, 0xFFFFFFFF}, {128, 0x00000000}}, false},
        {"erase, 0.45 of it", 4, P::Middle, 0.45, {{115, 0xFFFFFFFF}, {1, 0x0000003F}, {140, 0x00000000}}, false},
        {"erase, after", 4, P::After, 0.5, {{256, 0xFFFFFFFF}}, true},
        {"word, before", 1, P::Before, 0.5, {{1, 0xFFFFFFFF}}, false},
        {"word, half-way", 1, P::Middle, 0.5, {{1, 0xFFFF0000}}, false},
        {"word, after", 1, P::After, 0.5, {{1, 0x00000000}}, true},
        {"row, 0.45 of it", 3, P::Middle, 0.45, {{14, 0x00000000}, {1, 0xFFFFF000}, {17, 0xFFFFFFFF}}, false},
        {"row, after", 3, P::After, 0.5, {{32, 0x00000000}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        dev.reset(ResetCause::PowerOn);
        const uint32_t page = 0x1D008400;
        auto* f = dev.bus().flash.data() + (page - kFlashBase);
        std::memset(f, c.op == 4 ? 0x00 : 0xFF, 1024);  // erases start from zeros, programs from erased
        std::memset(dev.bus().ram.data() + 0x100, 0x00, 128);
        dev.nvm().cut_at(0, c.phase, c.fraction);
        run_op(dev, c.op, page, 0x00000000, 0x100);
        EXPECT_FALSE(dev.powered());
        EXPECT_TRUE(dev.nvm().cut_fired());
        uint32_t w = 0;
        for (auto [n, v] : c.words)
            for (uint32_t i = 0; i < n; i++, w++) ASSERT_EQ(flash_word(dev, page + 4 * w), v) << "word " << w;
        bool completed = !dev.nvm().log().empty() && dev.nvm().log().back().completed;
        EXPECT_EQ(completed, c.logged_completed);
        if (c.phase == P::Before) EXPECT_TRUE(dev.nvm().log().empty());
    }
}

TEST(NvmCut, CountsOperationsFromTheCallAndFiresOnce) {
    Device dev;
    dev.reset(ResetCause::PowerOn);
    dev.nvm().cut_at(2, Nvm::CutPhase::Before);
    run_op(dev, 4, 0x1D008000);
    run_op(dev, 4, 0x1D008400);
    EXPECT_TRUE(dev.powered());
    EXPECT_EQ(dev.nvm().log().size(), 2u);
    run_op(dev, 4, 0x1D008800);
    EXPECT_FALSE(dev.powered());
    EXPECT_EQ(dev.nvm().ops_started(), 3u);
    dev.power_on();
    dev.take_reset();
    run_op(dev, 1, 0x1D008000, 0x12345678);  // after the cut: operations run as before
    EXPECT_TRUE(dev.powered());
    EXPECT_EQ(flash_word(dev, 0x1D008000), 0x12345678u);
}
