// What the chip refuses: each test makes a register sequence (or the firmware, with one of its
// set-up writes undone) do what silicon would not honour, and checks that the virtual device
// refuses it the same way and notes it in the run's ledger of misused hardware.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/config.h"
#include "cpu/native.h"
#include "handheld.h"
#include "device.h"
#include "pic32/osc.h"
#include "pic32/pps.h"
#include "pic32/spi.h"
#include "pic32/uart.h"
#include "script/runner.h"
#include "script/script.h"
#include "support/hexgen.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/tempdir.h"

using namespace sim;

namespace {

constexpr uint32_t SPI2CON = 0xBF805A00, SPI2STAT = 0xBF805A10, SPI2STATCLR = 0xBF805A14, SPI2BUF = 0xBF805A20,
                   SPI2BRG = 0xBF805A30;
constexpr uint32_t TRISACLR = 0xBF886014, LATACLR = 0xBF886034, LATASET = 0xBF886038;
constexpr uint32_t RPA1R = 0xBF80FB04, RPA8R = 0xBF80FB20, RPB0R = 0xBF80FB2C, SDI2R = 0xBF80FA90;
constexpr uint32_t CFGCON = 0xBF80F200, SYSKEY = 0xBF80F230, OSCCON = 0xBF80F000;
constexpr uint32_t U2MODE = 0xBF806200, U2STA = 0xBF806210, U2TXREG = 0xBF806220;
constexpr uint32_t ON = 1u << 15, MSTEN = 1u << 5, ENHBUF = 1u << 16, MODE16 = 1u << 10;
constexpr uint32_t ROV = 1u << 6, TBE = 1u << 3, RBE = 1u << 5, SHIFT_EMPTY = 1u << 7, BUSY = 1u << 11;
constexpr uint32_t IOLOCK = 1u << 13;
constexpr Cycle kWord = 16;  // an 8-bit word at SPI2BRG 0

// The part on the bus: what it was handed, selected or not, and when.
struct Recorder : SpiTarget {
    explicit Recorder(Device& d) : dev(d) {}
    struct Got {
        uint32_t word;
        bool selected;
        Cycle at;
        bool operator==(const Got&) const = default;
    };
    uint32_t exchange(uint32_t mosi, unsigned, bool selected) override {
        got.push_back({mosi, selected, dev.now()});
        return reply++;
    }
    Device& dev;
    std::vector<Got> got;
    uint32_t reply = 0x11;
};

// SPI2 with the card's wiring as the firmware sets it up (its pins routed, chip select RA0
// high), a recorder for the card.
struct Spi2Rig {
    Device dev;
    Recorder part{dev};
    explicit Spi2Rig(uint32_t con = ON | MSTEN, bool routed = true) {
        dev.take_reset();
        w(LATASET, 1);
        w(TRISACLR, 1 | 2 | 4);  // RA0 chip select, RA1 data out, RA2 a plain output
        if (routed) {
            w(RPA1R, 4);  // SDO2 on RA1
            w(SDI2R, 3);  // SDI2 from RB13
        }
        dev.spi2().connect(&part, {PA, 0});
        w(SPI2BRG, 0);
        w(SPI2CON, con);
    }
    void w(uint32_t a, uint32_t v) { dev.cpu_write(a, v, 4); }
    uint32_t r(uint32_t a) { return dev.cpu_read(a, 4); }
    void select(bool on) { w(on ? LATACLR : LATASET, 1); }
    // Lets time pass and looks at the status, as a polling CPU does.
    uint32_t after(Cycle n) {
        dev.advance(n);
        return r(SPI2STAT);
    }
    uint64_t noted(const char* who, const char* what) const {
        auto& e = dev.misuse().entries();
        auto it = e.find({who, what});
        return it == e.end() ? 0 : it->second.count;
    }
};

}  // namespace

// The part sees each word with the level its chip select had while the word shifted: not the
// level at the write, and no word at all when the select changes halfway.
TEST(SpiChipSelect, IsTheLevelWhileTheWordShifts) {
    struct Case {
        const char* what;
        uint32_t con;
        std::function<void(Spi2Rig&)> run;
        std::vector<Recorder::Got> want;
        uint64_t cut;
        uint32_t first_in;  // the first word the module received
    };
    const Case cases[] = {
        {"selected all along", ON | MSTEN,
         [](Spi2Rig& b) {
             b.select(true);
             b.w(SPI2BUF, 0x5A);
             b.after(kWord);
             b.select(false);
         },
         {{0x5A, true, 0}}, 0, 0x11},
        {"deselected before the queued word starts", ON | MSTEN | ENHBUF,
         [](Spi2Rig& b) {
             b.select(true);
             b.w(SPI2BUF, 0x01);
             b.w(SPI2BUF, 0x02);  // written while selected, starts at the first one's end
             b.after(kWord);
             b.select(false);
             b.after(kWord);
         },
         {{0x01, true, 0}, {0x02, false, kWord}}, 0, 0x11},
        {"deselected halfway", ON | MSTEN,
         [](Spi2Rig& b) {
             b.select(true);
             b.w(SPI2BUF, 0x5A);
             b.dev.advance(kWord / 2);
             b.select(false);
             b.after(kWord);
         },
         {}, 1, 0xFF},
        {"selected halfway", ON | MSTEN,
         [](Spi2Rig& b) {
             b.w(SPI2BUF, 0x5A);
             b.dev.advance(3);
             b.select(true);
             b.after(kWord);
         },
         {}, 1, 0xFF},
        {"a word after a cut one arrives whole", ON | MSTEN | ENHBUF,
         [](Spi2Rig& b) {
             b.select(true);
             b.w(SPI2BUF, 0x01);
             b.w(SPI2BUF, 0x02);
             b.dev.advance(kWord / 2);
             b.select(false);
             b.select(true);
             b.after(2 * kWord);
         },
         {{0x02, true, kWord}}, 1, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spi2Rig b(c.con);
        Cycle t0 = b.dev.now();
        c.run(b);
        for (auto& g : b.part.got) g.at -= t0;
        EXPECT_EQ(b.part.got, c.want);
        EXPECT_EQ(b.noted("SPI2", "chip select changed while a word was shifting"), c.cut);
        EXPECT_EQ(b.r(SPI2BUF), c.first_in);
    }
}

// A word written while the transmit buffer is full is lost: the standard buffer holds one
// behind the word shifting, the FIFO 16 bytes or 8 half-words.
TEST(SpiTransmitBuffer, AWordWrittenWhileItIsFullIsLost) {
    struct Case {
        const char* what;
        uint32_t con;
        unsigned written, sent;
    };
    const Case cases[] = {
        {"standard buffer", ON | MSTEN, 3, 2},
        {"8-bit FIFO", ON | MSTEN | ENHBUF, 19, 17},
        {"16-bit FIFO", ON | MSTEN | ENHBUF | MODE16, 10, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spi2Rig b(c.con);
        b.select(true);
        for (unsigned i = 0; i < c.written; i++) b.w(SPI2BUF, i);
        b.after(64 * kWord);
        ASSERT_EQ(b.part.got.size(), c.sent);
        for (unsigned i = 0; i < c.sent; i++) EXPECT_EQ(b.part.got[i].word, i);
        EXPECT_EQ(b.noted("SPI2", "word written while the transmit buffer was full (lost)"), c.written - c.sent);
    }
}

// With MSTEN clear the module is a slave: nothing on the board clocks it, so its words wait.
TEST(SpiSlave, NothingShiftsWithoutAClock) {
    Spi2Rig b(ON);
    b.select(true);
    b.w(SPI2BUF, 0x5A);
    uint32_t stat = b.after(from_ms(10));
    EXPECT_TRUE(b.part.got.empty());
    EXPECT_EQ(stat & (TBE | RBE | SHIFT_EMPTY | BUSY), TBE | RBE);  // in the shift register, for ever
    b.w(SPI2BUF, 0x5B);
    b.w(SPI2BUF, 0x5C);  // the buffer behind the shift register is full: lost
    EXPECT_EQ(b.after(from_ms(10)) & TBE, 0u);
    EXPECT_TRUE(b.part.got.empty());
    EXPECT_EQ(b.noted("SPI2", "word written in slave mode: nothing clocks the bus, it waits"), 2u);
    EXPECT_EQ(b.noted("SPI2", "word written while the transmit buffer was full (lost)"), 1u);
}

// A word that completes while the receive buffer is full is lost and SPIROV set: the words
// already there are read, oldest first.
TEST(SpiReceiveOverflow, KeepsTheOldWords) {
    struct Case {
        const char* what;
        uint32_t con;
        unsigned sent, kept;
    };
    const Case cases[] = {
        {"standard buffer", ON | MSTEN, 3, 1},
        {"8-bit FIFO", ON | MSTEN | ENHBUF, 17, 16},
        {"room enough: no overflow", ON | MSTEN | ENHBUF, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spi2Rig b(c.con);
        b.select(true);
        for (unsigned i = 0; i < c.sent; i++) {
            b.w(SPI2BUF, 0xFF);
            b.after(kWord);  // each word has gone before the next: none is lost on the way out
        }
        bool overflow = c.sent > c.kept;
        EXPECT_EQ((b.r(SPI2STAT) & ROV) != 0, overflow);
        for (unsigned i = 0; i < c.kept; i++) EXPECT_EQ(b.r(SPI2BUF), 0x11 + i);
        EXPECT_EQ(b.noted("SPI2", "receive buffer read after words were lost to an overflow"), overflow ? 1u : 0u);
        b.w(SPI2STATCLR, ROV);
        EXPECT_EQ(b.r(SPI2STAT) & ROV, 0u);
    }
}

// The data lines go through the pin select: a part whose pin does not carry the module's
// output sees that pin's own level for every bit, and the module hears the pin its input
// select names.
TEST(SpiPinSelect, AnUnroutedLineCarriesThePinsOwnLevel) {
    struct Case {
        const char* what;
        uint32_t rpa1r, sdi2r, lata;  // LATA bit 1: RA1, bit 2: RA2
        uint32_t part_sees, module_hears;
        bool out_noted, in_noted;
    };
    const Case cases[] = {
        {"routed as the board needs", 4, 3, 0, 0x5A, 0x11, false, false},
        {"SDO2 nowhere, RA1 high", 0, 3, 2, 0xFF, 0x11, true, false},
        {"SDO2 nowhere, RA1 low", 0, 3, 0, 0x00, 0x11, true, false},
        {"SDO1's code on RA1", 3, 3, 2, 0xFF, 0x11, true, false},
        {"SDI2 from RA2, high", 4, 0, 4, 0x5A, 0xFF, false, true},
        {"SDI2 from RA2, low", 4, 0, 0, 0x5A, 0x00, false, true},
        {"SDI2 on a reserved code", 4, 9, 4, 0x5A, 0x00, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spi2Rig b(ON | MSTEN);
        b.w(LATACLR, 6);
        b.w(LATASET, c.lata);
        b.w(RPA1R, c.rpa1r);
        b.w(SDI2R, c.sdi2r);
        b.select(true);
        b.w(SPI2BUF, 0x5A);
        b.after(kWord);
        ASSERT_EQ(b.part.got.size(), 1u);
        EXPECT_EQ(b.part.got[0].word, c.part_sees);
        EXPECT_EQ(b.r(SPI2BUF), c.module_hears);
        EXPECT_EQ(b.noted("SPI2", "word sent with its data output not routed to the part's pin"), c.out_noted ? 1u : 0u);
        EXPECT_EQ(b.noted("SPI2", "word received with its data input not routed from the part's pin"),
                  c.in_noted ? 1u : 0u);
    }
}

// Modes the model does not follow are noted; with DISSDO the part sees the pin's own level.
TEST(SpiConfiguration, ModesNotModelledAreNotedAndDissdoLeavesThePin) {
    constexpr uint32_t SPI2CON2 = 0xBF805A40, DISSDO = 1u << 12;
    struct Case {
        const char* what;
        uint32_t con, con2;
        const char* noted;  // nullptr: nothing
        uint32_t part_sees;
    };
    const Case cases[] = {
        {"plain master", ON | MSTEN, 0, nullptr, 0x5A},
        {"framed", ON | MSTEN | (1u << 31), 0, "framed mode set, which is not modelled (words go out unframed)", 0x5A},
        {"master slave select", ON | MSTEN | (1u << 28), 0, "master slave select set, which is not modelled", 0x5A},
        {"audio", ON | MSTEN, 1u << 7, "audio mode set, which is not modelled", 0x5A},
        {"REFCLKO as the baud clock", ON | MSTEN | (1u << 23), 0,
         "baud clock set to REFCLKO, which is not modelled (timed from PBCLK)", 0x5A},
        {"data output disabled, RA1 high", ON | MSTEN | DISSDO, 0, nullptr, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spi2Rig b(c.con);
        b.w(LATASET, 2);
        b.w(SPI2CON2, c.con2);
        b.select(true);
        b.w(SPI2BUF, 0x5A);
        b.after(kWord);
        ASSERT_EQ(b.part.got.size(), 1u);
        EXPECT_EQ(b.part.got[0].word, c.part_sees);
        EXPECT_EQ(b.dev.misuse().total(), c.noted ? 1u : 0u);
        if (c.noted) EXPECT_EQ(b.noted("SPI2", c.noted), 1u);
    }
}

// IOLOCK takes the system unlock to change, and once set the pin selects keep their codes.
TEST(PinSelectLock, IolockNeedsTheUnlockAndLocksThePins) {
    Spi2Rig b;
    b.w(CFGCON, IOLOCK);  // without the unlock: refused
    EXPECT_EQ(b.r(CFGCON) & IOLOCK, 0u);
    EXPECT_EQ(b.noted("CFGCON", "lock bit changed without the system unlock"), 1u);
    b.w(SYSKEY, 0);
    b.w(SYSKEY, 0xAA996655);
    b.w(SYSKEY, 0x556699AA);
    b.w(CFGCON, IOLOCK);
    b.w(SYSKEY, 0x33333333);
    EXPECT_EQ(b.r(CFGCON) & IOLOCK, IOLOCK);
    b.w(RPA1R, 0);
    EXPECT_EQ(b.dev.pps().code(Pps::RPA1R), 4u);
    EXPECT_EQ(b.noted("PPS", "pin select written while IOLOCK was set"), 1u);
}

// U2TX reaches the console on RB0 only through RPB0R's code 2.
TEST(UartPinSelect, AByteGoesToTheConsoleOnlyWhenU2txIsRouted) {
    for (uint32_t code : {2u, 0u, 4u}) {
        SCOPED_TRACE(code);
        Device dev;
        dev.take_reset();
        dev.cpu_write(RPB0R, code, 4);
        dev.cpu_write(U2MODE, 0x8008, 4);
        dev.cpu_write(U2STA, 0x1400, 4);
        std::string console;
        dev.uart2().set_transmit_listener([&](char c) { console += c; });
        dev.cpu_write(U2TXREG, 'x', 4);
        EXPECT_EQ(console, code == 2 ? "x" : "");
        EXPECT_EQ(dev.misuse().total(), code == 2 ? 0u : 1u);
    }
}

// The clock the configuration words choose; the device runs only at 24 MHz with the peripheral
// bus at the same rate.
TEST(ClockWords, DecodeToTheClockTheyChoose) {
    struct Case {
        const char* what;
        uint32_t devcfg1, devcfg2;
        uint32_t sysclk, pbclk;
    };
    const Case cases[] = {
        {"the board's words: FRC /2 x24 /4", DEVCFG1_VALUE, DEVCFG2_VALUE, 24'000'000, 24'000'000},
        {"PLL x20", DEVCFG1_VALUE, (DEVCFG2_VALUE & ~0x70u) | 0x50u, 20'000'000, 20'000'000},
        {"PLL output /2", DEVCFG1_VALUE, (DEVCFG2_VALUE & ~0x70000u) | 0x10000u, 48'000'000, 48'000'000},
        {"peripheral bus /2", DEVCFG1_VALUE | 0x1000u, DEVCFG2_VALUE, 24'000'000, 12'000'000},
        {"FRC without the PLL", DEVCFG1_VALUE & ~7u, DEVCFG2_VALUE, 8'000'000, 8'000'000},
        {"primary oscillator (no crystal)", (DEVCFG1_VALUE & ~7u) | 2u, DEVCFG2_VALUE, 0, 0},
        {"erased words", 0xFFFFFFFF, 0xFFFFFFFF, 8'000'000, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockChoice k = decode_clock_words(c.devcfg1, c.devcfg2);
        EXPECT_EQ(k.sysclk_hz, c.sysclk);
        EXPECT_EQ(k.pbclk_hz, c.pbclk);
        EXPECT_EQ(k.modelled(), c.sysclk == 24'000'000 && c.pbclk == 24'000'000);
    }
}

// OSCCON reads what the words chose; a clock switch or a new peripheral bus divider is refused.
TEST(ClockWords, OscconFollowsThemAndRefusesASwitch) {
    Device dev;
    const uint32_t words[] = {DEVCFG3_VALUE, DEVCFG2_VALUE, DEVCFG1_VALUE, DEVCFG0_VALUE};
    std::memcpy(dev.bus().boot.data() + (0x1FC00BF0 - kBootBase), words, sizeof words);
    dev.reset(ResetCause::PowerOn);
    dev.take_reset();
    EXPECT_TRUE(dev.osc().clock().modelled());
    uint32_t osccon = dev.cpu_read(OSCCON, 4);
    EXPECT_EQ((osccon >> 12) & 7, 1u);   // COSC: FRC through the PLL
    EXPECT_EQ((osccon >> 16) & 7, 7u);   // PLLMULT x24
    EXPECT_EQ((osccon >> 27) & 7, 2u);   // PLLODIV /4
    EXPECT_EQ((osccon >> 19) & 3, 0u);   // PBDIV /1
    dev.cpu_write(OSCCON, osccon | (1u << 19) | 1u, 4);
    EXPECT_EQ(dev.cpu_read(OSCCON, 4), osccon);
    EXPECT_EQ(dev.misuse().total(), 2u);
}

// The image with other clock words, on the mips backend: the run refuses to start and says
// why, and the report's ledger has it.
TEST(ClockWords, AnImageWithOtherWordsIsNotRun) {
    const std::filesystem::path image = PLOVER_BUILD_DIR "/firmware/plover.hex";
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no image";
    std::ifstream in(image);
    std::stringstream text;
    text << in.rdbuf();
    // DEVCFG2 (0x1FC00BF4) with the PLL multiplier x20: the byte at 0x1FC00BF4 is FPLLIDIV and
    // FPLLMUL. Intel HEX: an extended linear address sets the upper half; data records follow.
    std::istringstream lines(text.str());
    std::string line, patched;
    uint32_t upper = 0;
    bool done = false;
    auto byte_at = [](const std::string& l, size_t i) { return uint32_t(std::stoul(l.substr(1 + 2 * i, 2), nullptr, 16)); };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        uint32_t n = byte_at(line, 0), addr = byte_at(line, 1) << 8 | byte_at(line, 2), type = byte_at(line, 3);
        if (type == 4) upper = byte_at(line, 4) << 8 | byte_at(line, 5);
        uint32_t full = upper << 16 | addr;
        if (type == 0 && full <= 0x1FC00BF4 && 0x1FC00BF4 < full + n) {
            size_t i = 4 + (0x1FC00BF4 - full);
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", (byte_at(line, i) & ~0x70u) | 0x50u);
            line.replace(1 + 2 * i, 2, hex);
            uint32_t sum = 0;
            for (size_t k = 0; k < 4 + n; k++) sum += byte_at(line, k);
            std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
            line.replace(1 + 2 * (4 + n), 2, hex);
            done = true;
        }
        patched += line + "\n";
    }
    ASSERT_TRUE(done) << "no record holds DEVCFG2";
    TempDir dir;
    std::string other = dir.write("other-clock.hex", patched);
    ProcessRun r = run_process({PLOVER_BUILD_DIR "/bin/plover-sim", "--cpu", "mips", "--image", other, "--out", dir / "out",
                                "-e", "wait 100ms"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the configuration words choose SYSCLK 20 MHz, PBCLK 20 MHz; the device runs only at "
                         "SYSCLK 24 MHz, PBCLK 24 MHz: not run"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("misused hardware: OSC: configuration words choose a clock the device does not run at"),
              std::string::npos)
        << r.out;
}

// The host-compiled firmware on a chip whose clock words were changed: the run refuses to
// start, as the image's does, and the firmware never runs.
TEST(ClockWords, TheHostFirmwareWithOtherWordsIsNotRun) {
    Handheld hh;
    NativeBackend cpu(hh.dev);
    uint32_t devcfg1 = DEVCFG1_VALUE | 0x1000u;  // the peripheral bus at 1:2
    std::memcpy(hh.dev.bus().boot.data() + (0x1FC00BF8 - kBootBase), &devcfg1, 4);
    hh.dev.reset(ResetCause::PowerOn);
    TempDir dir;
    script::RunOptions o;
    o.out_dir = dir / "out";
    o.time_limit = from_ms(500);
    o.cpu = "native";
    script::Runner r(hh, cpu, o);
    script::ParseError err;
    auto s = script::parse_script("wait 100ms", "-e", true, &err);
    ASSERT_TRUE(s) << err.message();
    std::string why;
    ASSERT_TRUE(r.prepare(*s, &why)) << why;
    script::RunResult result = r.run(*s);
    EXPECT_EQ(result.status, script::kFailed);
    EXPECT_EQ(result.message, "the configuration words choose SYSCLK 24 MHz, PBCLK 12 MHz; the device runs only at "
                              "SYSCLK 24 MHz, PBCLK 24 MHz: not run");
    EXPECT_EQ(hh.dev.now(), 0u) << "the firmware ran";
    EXPECT_EQ(hh.dev.misuse().total(), 1u);
}

// The firmware on both backends, with one of its set-up writes undone once it has set up the
// board (as a firmware that forgot it would leave it): the card does not mount, the panel shows
// nothing new. As the firmware leaves them, nothing is noted.
class FirmwareSetUp : public ::testing::TestWithParam<scenario::BackendKind> {};

TEST_P(FirmwareSetUp, OneWriteUndoneLeavesThePartWithoutData) {
    using namespace scenario;
    struct Case {
        const char* what;
        uint32_t reg, value;  // reg 0: nothing undone
        bool listed;
    };
    const Case cases[] = {
        {"as the firmware routes them", 0, 0, true},
        {"SDO2 routed nowhere", RPA1R, 0, false},
        {"SDI2 from RA2", SDI2R, 0, false},
        {"SDO1 routed nowhere: the panel gets only RA8's level", RPA8R, 0, false},
        {"SPI2 left a slave (MSTEN cleared)", SPI2CON + 4, MSTEN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s(GetParam());
        s.enter_loader();
        ASSERT_TRUE(s.shows("INSERT CARD")) << s.screen();
        if (c.reg) s.dev().cpu_write(c.reg, c.value, 4);
        s.insert_files({CardEntry::file("ONLY.HEX", bytes_of(hexgen::app_file({0x00, 0x11})))});
        EXPECT_EQ(s.run_until_text("ONLY", from_ms(3000)), c.listed) << s.screen();
        // The card's lines: it never mounts, and the firmware gives up.
        if (c.reg == RPA1R || c.reg == SDI2R) EXPECT_TRUE(s.run_until_text("I give up!", from_ms(8000))) << s.screen();
        EXPECT_EQ(s.dev().misuse().total() == 0, c.listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, FirmwareSetUp, ::testing::ValuesIn(scenario::available_backends()),
                         [](const auto& info) { return std::string(scenario::backend_name(info.param)); });
