// plover-hex: the file model of what the bootloader does with a HEX file (held against the
// bootloader itself on the virtual device), the sum, the conversion of files made by srec_cat
// and the toolchain, and the command line with bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "devicerun.h"
#include "support/hexgen.h"
#include "image.h"
#include "inputs.h"
#include "loadmodel.h"
#include "support/tempdir.h"
#include "support/process.h"

using namespace hexgen;
using tools::CheckVerdict;
using tools::ProgramResult;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kErased = 0xFFFC8004;  // appsum of an erased region

// Sum of an erased region with `bytes` laid on it.
uint32_t sum_with(const std::vector<uint8_t>& bytes) {
    uint32_t s = kErased;
    for (uint8_t b : bytes) s += uint32_t(int32_t(int8_t(b))) + 1;
    return s;
}

std::vector<Rec> app_records(std::vector<uint8_t> code = {0x01, 0x02, 0x03, 0x04}) {
    return {ela(0x1D00), data(0x9000, std::move(code))};
}

using Cmd = ProcessRun;
Cmd run(const std::vector<std::string>& argv) { return run_process(argv); }

std::string bin(const char* name) { return std::string(PLOVER_BUILD_DIR) + "/bin/" + name; }

bool has_finding(const tools::LoadOutcome& o, const std::string& text) {
    for (auto& f : o.findings)
        if (f.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The file model: one table of files and what the device does with each.

struct ModelCase {
    const char* name;
    std::string file;
    CheckVerdict verdict;
    ProgramResult program;
    bool verifies;
    uint32_t sum;          // checked when the run seals
    const char* finding;   // a finding that must be reported, or ""
    size_t verdict_line;   // 0: not checked
};

std::vector<ModelCase> model_cases() {
    const auto good = id_records() + app_records() + std::vector<Rec>{eof()};
    std::vector<ModelCase> c;
    c.push_back({"minimal", file(good), CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "", 2});
    c.push_back({"address order", file(app_records() + id_records() + std::vector<Rec>{eof()}), CheckVerdict::FormatBad,
                 ProgramResult::NotRun, false, 0, "must come first", 2});
    c.push_back({"no ID record", file(app_records() + std::vector<Rec>{eof()}), CheckVerdict::FormatBad,
                 ProgramResult::NotRun, false, 0, "no record at 0x1FC00BF0", 2});
    c.push_back({"other ID", file(id_records(0x12, 0x34) + app_records() + std::vector<Rec>{eof()}),
                 CheckVerdict::IdMismatch, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "must begin 4842", 2});
    c.push_back({"ID byte-swapped (a little-endian 0x4842)",
                 file(id_records(0x42, 0x48) + app_records() + std::vector<Rec>{eof()}), CheckVerdict::IdMismatch,
                 ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "", 0});
    c.push_back({"no end-of-file record", file(id_records() + app_records()), CheckVerdict::IdOk,
                 ProgramResult::FileReadError, false, 0, "no end-of-file record", 0});
    c.push_back({"start-address record before the ID",
                 file(std::vector<Rec>{{0, 5, {0x9D, 0x00, 0x90, 0x00}}} + good), CheckVerdict::IdOk,
                 ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "passed over", 3});
    c.push_back({"start-address record at the end",
                 file(id_records() + app_records() + std::vector<Rec>{{0, 5, {0x9D, 0x00, 0x90, 0x00}}, eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "passed over", 0});
    c.push_back({"type 02 record", file(id_records() + app_records() + std::vector<Rec>{{0, 2, {0x10, 0x00}}, eof()}),
                 CheckVerdict::IdOk, ProgramResult::FileReadError, false, 0, "record type 02", 0});
    c.push_back({"wrong record checksum before the ID", line(ela(0x1FC0), 1) + file(good), CheckVerdict::ReadErr,
                 ProgramResult::NotRun, false, 0, "checksum is wrong", 1});
    c.push_back({"wrong record checksum in the region",
                 file(id_records() + std::vector<Rec>{ela(0x1D00)}) + line(data(0x9000, {1, 2, 3, 4}), 0x10) + file({eof()}),
                 CheckVerdict::IdOk, ProgramResult::FileReadError, false, 0, "checksum is wrong", 0});
    c.push_back({"extended address record of 1 byte",
                 file(id_records() + std::vector<Rec>{{0, 4, {0x1D}}} + app_records() + std::vector<Rec>{eof()}),
                 CheckVerdict::IdOk, ProgramResult::FileReadError, false, 0, "not 2", 0});
    c.push_back({"129-byte record", file(id_records() + app_records(std::vector<uint8_t>(129, 0)) + std::vector<Rec>{eof()}),
                 CheckVerdict::IdOk, ProgramResult::FileReadError, false, 0, "at most 128", 0});
    c.push_back({"128-byte record", file(id_records() + app_records(std::vector<uint8_t>(128, 0)) + std::vector<Rec>{eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with(std::vector<uint8_t>(128, 0)), "", 0});
    c.push_back({"data in the checksum word",
                 file(id_records() + app_records() + std::vector<Rec>{ela(0x1D03), data(0xFFFC, {0, 0, 0, 0}), eof()}),
                 CheckVerdict::IdOk, ProgramResult::RecordOverSumWord, false, 0, "reaches the checksum word", 0});
    c.push_back({"records after the end-of-file record",
                 file(good + std::vector<Rec>{ela(0x1D00), data(0xA000, {0x55})}), CheckVerdict::IdOk,
                 ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "ignored", 0});
    c.push_back({"empty data record is passed over",
                 file(id_records() + app_records() + std::vector<Rec>{data(0x9100, {}), data(0x9200, {7}), eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4, 7}), "passed over", 0});
    c.push_back({"end record with data",
                 file(id_records() + app_records() + std::vector<Rec>{{0x9100, 1, {7}}}), CheckVerdict::IdOk,
                 ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "its data is not programmed", 0});
    c.push_back({"bootloader's flash",
                 file(id_records() + app_records() + std::vector<Rec>{data(0x7FF0, std::vector<uint8_t>(32, 0)), eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "bootloader's own flash", 0});
    c.push_back({"boot flash after the ID",
                 file(id_records() + app_records() + std::vector<Rec>{ela(0x1FC0), data(0x0000, {0}), eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "boot flash", 0});
    c.push_back({"processor addresses",
                 file(id_records() + std::vector<Rec>{ela(0x9D00), data(0x9000, {1}), eof()}), CheckVerdict::IdOk,
                 ProgramResult::NoCode, false, 0, "KSEG0/KSEG1", 0});
    c.push_back({"KSEG2 address (not a processor view of flash)",
                 file(id_records() + app_records() + std::vector<Rec>{ela(0xFCFF), data(0x9100, {1}), eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({1, 2, 3, 4}), "is not program flash", 0});
    c.push_back({"tail past the end of flash",
                 file(id_records() + app_records() + std::vector<Rec>{ela(0x1D03), data(0xFFF8, std::vector<uint8_t>(16, 0x7F)), eof()}),
                 CheckVerdict::IdOk, ProgramResult::RecordOverSumWord, false, 0, "reaches the checksum word", 0});
    c.push_back({"overlapping records (AND of both)",
                 file(id_records() + std::vector<Rec>{ela(0x1D00), data(0x9000, {0x0F, 0xF0}), data(0x9001, {0x3C}), eof()}),
                 CheckVerdict::IdOk, ProgramResult::Sealed, true, sum_with({0x0F, 0x30}), "already programmed by line", 0});
    c.push_back({"nothing at the entry",
                 file(id_records() + std::vector<Rec>{ela(0x1D00), data(0x8000, {0}), eof()}), CheckVerdict::IdOk,
                 ProgramResult::NoEntry, false, 0, "nothing is programmed at the entry", 0});
    c.push_back({"nothing in the region",
                 file(id_records() + std::vector<Rec>{ela(0x1D05), data(0x9000, {0}), eof()}), CheckVerdict::IdOk,
                 ProgramResult::NoCode, false, 0, "no record of the file lies in the application region", 0});
    // Characters the reader skips or takes as they come.
    std::string messy = "garbage before\r\n" + file(id_records()) + "\r\n\r\n:020000041d00dd\r\n" +
                        ":04900000abcdef0104\r\n" + "between records\n" + file({eof()});
    c.push_back({"lower case, CR LF, text between records", messy, CheckVerdict::IdOk, ProgramResult::Sealed, true,
                 sum_with({0xAB, 0xCD, 0xEF, 0x01}), "", 0});
    c.push_back({"non-hex digit in the data",
                 file(id_records() + app_records() + std::vector<Rec>{ela(0x1D00)}) + ":0290100001ZZ00\n" + file({eof()}),
                 CheckVerdict::IdOk, ProgramResult::FileReadError, false, 0, "not a hex digit", 0});
    c.push_back({"cut short inside a record", file(id_records()) + ":04900000010203", CheckVerdict::IdOk,
                 ProgramResult::FileReadError, false, 0, "cut short", 0});
    c.push_back({"no colon at all", "hello\n", CheckVerdict::ReadErr, ProgramResult::NotRun, false, 0, "no end-of-file", 0});
    return c;
}

TEST(PloverHexModel, TableOfFiles) {
    for (const ModelCase& c : model_cases()) {
        SCOPED_TRACE(c.name);
        tools::LoadOutcome o = tools::model_load(bytes(c.file));
        EXPECT_EQ(int(o.verdict), int(c.verdict));
        EXPECT_EQ(int(o.program), int(c.program));
        if (c.program == ProgramResult::Sealed) {
            EXPECT_EQ(o.verifies, c.verifies);
            EXPECT_EQ(o.sum, c.sum) << std::hex << o.sum << " " << c.sum;
        }
        EXPECT_EQ(o.good(), c.program == ProgramResult::Sealed && c.verifies);
        if (*c.finding) {
            EXPECT_TRUE(has_finding(o, c.finding)) << "no finding with \"" << c.finding << "\"";
        }
        if (c.verdict_line) EXPECT_EQ(o.verdict_line, c.verdict_line);
    }
}

TEST(PloverHexModel, RegionSumTakesSignedBytes) {
    struct Case {
        std::vector<std::pair<uint32_t, uint8_t>> bytes;
        uint32_t sum;
    } cases[] = {
        {{}, 0xFFFC8004},
        {{{0, 0x80}}, 0xFFFC7F85},
        {{{0, 0x7F}}, 0xFFFC8084},
        {{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0xFFFC8008},
        {{{0x37FFC, 0}}, 0xFFFC8004},  // the checksum word is not summed
        {{{0x37FFB, 0}}, 0xFFFC8005},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> region(tools::APP_END - tools::APP_BASE, 0xFF);
        for (auto [off, v] : c.bytes) region[off] = v;
        EXPECT_EQ(tools::region_sum(region), c.sum);
    }
}

// An extended address record with no data is refused, never read from the digits a longer
// record left in the buffer.
TEST(PloverHexModel, AnEmptyAddressRecordIsRefused) {
    std::string f = file(id_records()) + ":00000004FC\n" + file({data(0x9000, {1}), eof()});
    auto bf = bytes(f);
    tools::DeviceReader r(bf);
    r.next();  // ID record: leaves "4842FFCF..." at offset 8
    tools::ReadRecord d = r.next();
    EXPECT_EQ(d.code, tools::RecordCode::BadEla);
    EXPECT_EQ(d.line, 3u);
    EXPECT_EQ(r.hexaddrhi(), 0x1FC0u);
}

// ---------------------------------------------------------------------------------------------
// The model against the bootloader itself: the device's words and its sum.

TEST(PloverHexDevice, DeviceAgreesWithTheModel) {
    const char* names[] = {"minimal", "address order", "other ID", "no end-of-file record",
                           "start-address record before the ID", "data in the checksum word",
                           "records after the end-of-file record", "overlapping records (AND of both)",
                           "lower case, CR LF, text between records", "non-hex digit in the data",
                           "wrong record checksum before the ID", "extended address record of 1 byte",
                           "end record with data", "nothing at the entry", "nothing in the region"};
    auto cases = model_cases();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const ModelCase* c = nullptr;
        for (auto& k : cases)
            if (std::string(k.name) == name) c = &k;
        ASSERT_NE(c, nullptr);
        auto f = bytes(c->file);
        tools::LoadOutcome m = tools::model_load(f);
        tools::DeviceRun d = tools::run_load_on_device(f);  // the image, on mips
        ASSERT_TRUE(d.ran) << d.error;
        EXPECT_FALSE(d.watchdog_reset);
        // The screens in order: the check's, then the run's whole screen, then the start.
        ASSERT_FALSE(d.screens.empty());
        EXPECT_EQ(d.screens[0].front(), "Checking APP.HEX");
        if (m.will_program()) {
            ASSERT_GE(d.screens.size(), 2u);
            EXPECT_EQ(d.screens[1].front(), "File: APP.HEX");
            EXPECT_EQ(d.screens[1].at(3), "Erasing  Done");
        }
        if (d.verified) EXPECT_EQ(d.screens.back(), std::vector<std::string>{"Starting"});
        std::string shown;
        for (auto& l : d.screen) shown += "\n  " + l;
        SCOPED_TRACE("the device showed:" + shown);
        // Every line the model predicts is on the device's screens, in order.
        size_t at = 0;
        for (const std::string& want : tools::verdict_lines(m)) {
            while (at < d.screen.size() && d.screen[at] != want) at++;
            EXPECT_LT(at, d.screen.size()) << "the device never showed \"" << want << "\"";
        }
        EXPECT_EQ(d.programmed, m.program == ProgramResult::Sealed);
        if (d.programmed) {
            EXPECT_EQ(d.sum, m.sum);
            ASSERT_EQ(d.region.size(), m.region.size());
            for (size_t i = 0; i < d.region.size(); i++)
                if (d.region[i] != m.region[i]) {
                    ADD_FAILURE() << std::hex << "flash differs at 0x" << (0x1D008000 + i) << ": device "
                                  << int(d.region[i]) << ", model " << int(m.region[i]);
                    break;
                }
        }
        EXPECT_EQ(d.programmed && d.verified, m.good());
    }
}

// ---------------------------------------------------------------------------------------------
// convert: files from srec_cat and the toolchain.

TEST(PloverHexConvert, SrecCatFileInAddressOrderBecomesAcceptable) {
    TempDir t;
    std::string code;
    for (int i = 0; i < 1000; i++) code += char(i * 7);
    t.write("code.bin", code);
    t.write("cfg.bin", std::string("\x48\x42\xFF\xCF\xF9\xFF\xFA\xFF\xD9\x0F\xEB\xFF\xFB\xFF\xFF\x7F", 16));
    // srec_cat writes records in address order, 0x1FC0 last, with a start address.
    Cmd s = run({"srec_cat", t / "code.bin", "-binary", "-offset", "0x1D009000", t / "cfg.bin", "-binary", "-offset",
                 "0x1FC00BF0", "-execution-start-address", "0x9D009000", "-o", t / "srec.hex", "-intel",
                 "-output_block_size", "32"});
    ASSERT_EQ(s.status, 0) << s.out;
    std::string err;
    auto raw = tools::read_file(t / "srec.hex", &err);
    ASSERT_TRUE(raw);
    EXPECT_EQ(int(tools::model_load(*raw).verdict), int(CheckVerdict::FormatBad));

    Cmd chk = run({bin("plover-hex"), "check", "--model-only", t / "srec.hex"});
    EXPECT_EQ(chk.status, 1);
    EXPECT_NE(chk.out.find("Format bad:"), std::string::npos) << chk.out;
    EXPECT_NE(chk.out.find("plover-hex convert"), std::string::npos) << chk.out;

    Cmd conv = run({bin("plover-hex"), "convert", t / "srec.hex", t / "OUT.HEX"});
    ASSERT_EQ(conv.status, 0) << conv.out;
    auto out = tools::read_file(t / "OUT.HEX", &err);
    ASSERT_TRUE(out);
    tools::LoadOutcome m = tools::model_load(*out);
    EXPECT_TRUE(m.good());
    EXPECT_EQ(m.sum, sum_with(std::vector<uint8_t>(code.begin(), code.end())));

    // Same bytes at the same addresses; the 0x1FC0 records come first; no record crosses a
    // row or holds more than 128 bytes; no start-address record.
    tools::Image a, b;
    ASSERT_TRUE(tools::load_hex(*raw, &a, nullptr, &err)) << err;
    ASSERT_TRUE(tools::load_hex(*out, &b, nullptr, &err)) << err;
    EXPECT_EQ(a, b);
    std::string text(out->begin(), out->end());
    EXPECT_EQ(text.rfind(":020000041FC01B\n", 0), 0u);
    uint32_t upper = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        std::string l = text.substr(pos, text.find('\n', pos) - pos);
        pos += l.size() + 1;
        unsigned len = std::stoul(l.substr(1, 2), nullptr, 16), addr = std::stoul(l.substr(3, 4), nullptr, 16),
                 type = std::stoul(l.substr(7, 2), nullptr, 16);
        EXPECT_TRUE(type == 0 || type == 1 || type == 4) << l;
        if (type == 4) upper = std::stoul(l.substr(9, 4), nullptr, 16);
        if (type != 0) continue;
        uint32_t full = upper << 16 | addr;
        EXPECT_LE(len, 128u);
        EXPECT_EQ(full / 128, (full + len - 1) / 128) << "record crosses a row: " << l;
    }
}

TEST(PloverHexConvert, InputKinds) {
    TempDir t;
    t.write("app.bin", std::string("\x10\x20\x30\x40", 4));
    // Raw binary at a processor address, with the App ID added.
    Cmd c1 = run({bin("plover-hex"), "convert", "--load-address", "0x9D009000", "--app-id", "4842", t / "app.bin",
                  t / "A.HEX"});
    EXPECT_EQ(c1.status, 0) << c1.out;
    EXPECT_EQ(run({bin("plover-hex"), "sum", t / "A.HEX"}).out, "FFFC80A8\n");
    // A raw binary without a load address is refused.
    Cmd c2 = run({bin("plover-hex"), "convert", t / "app.bin", t / "B.HEX"});
    EXPECT_EQ(c2.status, 2);
    EXPECT_NE(c2.out.find("--load-address"), std::string::npos) << c2.out;
    // Without an App ID the result is written, and the device's answer said.
    Cmd c3 = run({bin("plover-hex"), "convert", "--load-address", "0x1D009000", t / "app.bin", t / "C.HEX"});
    EXPECT_EQ(c3.status, 1);
    EXPECT_NE(c3.out.find("No User ID"), std::string::npos) << c3.out;
    // The linked demo application.
    std::string elf = std::string(PLOVER_BUILD_DIR) + "/firmware/demo.elf";
    if (fs::exists(elf)) {
        Cmd c4 = run({bin("plover-hex"), "convert", elf, t / "D.HEX"});
        EXPECT_EQ(c4.status, 0) << c4.out;
        EXPECT_EQ(run({bin("plover-hex"), "check", "--model-only", t / "D.HEX"}).status, 0);
    }
    // A HEX file whose record checksum is wrong is refused, with its line.
    t.write("bad.hex", ":020000041D00DD\n:0490000001020304FF\n:00000001FF\n");
    Cmd c5 = run({bin("plover-hex"), "convert", t / "bad.hex", t / "E.HEX"});
    EXPECT_EQ(c5.status, 2);
    EXPECT_NE(c5.out.find("line 2"), std::string::npos) << c5.out;
}

// ---------------------------------------------------------------------------------------------
// The command line.

TEST(PloverHexCli, CheckAndSum) {
    TempDir t;
    std::string good = t.write("GOOD.HEX", file(id_records() + app_records() + std::vector<Rec>{eof()}));
    Cmd c = run({bin("plover-hex"), "check", good});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("App code ID OK"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Done. Sum=FFFC8012"), std::string::npos) << c.out;
    EXPECT_EQ(run({bin("plover-hex"), "sum", good}).out, "FFFC8012\n");

    std::string sumword = t.write("SW.HEX", file(id_records() + app_records() +
                                                 std::vector<Rec>{ela(0x1D03), data(0xFFFC, {0, 0, 0, 0}), eof()}));
    Cmd w = run({bin("plover-hex"), "check", sumword});
    EXPECT_EQ(w.status, 1) << w.out;
    EXPECT_NE(w.out.find("Record over sum word"), std::string::npos) << w.out;
    // No sum is shown: the device stops before it.
    Cmd ws = run({bin("plover-hex"), "sum", sumword});
    EXPECT_EQ(ws.status, 1);
    EXPECT_NE(ws.out.find("Record over sum word"), std::string::npos) << ws.out;

    std::string order = t.write("ORDER.HEX", file(app_records() + id_records() + std::vector<Rec>{eof()}));
    Cmd s = run({bin("plover-hex"), "sum", order});
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.out.find("Format bad:"), std::string::npos) << s.out;
}

TEST(PloverHexCli, CheckTellsTheDevicesScreensInOrderWithTheRecordsLine) {
    TempDir t;
    std::string bad = t.write("bad.hex", file(id_records() + app_records() + std::vector<Rec>{ela(0x1D00)}) +
                                             line(data(0x9100, {5, 6}), 1) + file({eof()}));
    for (std::vector<std::string> cpu : {std::vector<std::string>{}, std::vector<std::string>{"--cpu", "native"}}) {
        SCOPED_TRACE(cpu.empty() ? "mips" : "native");
        std::vector<std::string> argv = {bin("plover-hex"), "check"};
        argv.insert(argv.end(), cpu.begin(), cpu.end());
        argv.push_back(bad);
        Cmd c = run(argv);
        EXPECT_EQ(c.status, 1) << c.out;
        size_t at = 0;
        for (const char* want : {"Checking BAD.HEX", "App code ID OK    (record at line 2)", "--", "File: BAD.HEX",
                                 "Start= 1D008000", "End=   1D040000", "Erasing  Done", "Program ",
                                 "File/read error    (record at line 6)", "Something went bad!", "EXIT",
                                 "line 6: warning: record not taken: its checksum is wrong",
                                 "Result: programming stops without the seal"}) {
            size_t next = c.out.find(want, at);
            EXPECT_NE(next, std::string::npos) << "\"" << want << "\" not in order in:\n" << c.out;
            if (next != std::string::npos) at = next;
        }
    }
    // Files that are no HEX text at all still get the device's verdict.
    t.write("EMPTY.HEX", "");
    std::string elf = std::string(PLOVER_BUILD_DIR) + "/firmware/demo.elf";
    fs::copy_file(elf, t.path / "ELF.HEX");
    for (const char* name : {"EMPTY.HEX", "ELF.HEX"}) {
        SCOPED_TRACE(name);
        Cmd c = run({bin("plover-hex"), "check", t / name});
        EXPECT_EQ(c.status, 1) << c.out;
        EXPECT_NE(c.out.find("Read Err    (record at line"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find("Result: the device does not program this file."), std::string::npos) << c.out;
    }
}

TEST(PloverHexCli, BadInputGivesAMessageAndNonZeroExit) {
    TempDir t;
    t.write("empty.hex", "");
    t.write("elf.hex", std::string("\x7f" "ELF\x01\x01\x01\0\0\0", 10));
    std::string noise;
    for (int i = 0; i < 4096; i++) noise += char((i * 2654435761u) >> 13);
    t.write("noise.bin", noise);
    fs::create_directory(t.path / "dir");
    std::string unreadable = t.write("locked.hex", ":00000001FF\n");
    fs::permissions(unreadable, fs::perms::none);
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"missing.hex", "No such file"}, {"empty.hex", "empty"}, {"elf.hex", "ELF"},
        {"noise.bin", "binary"},         {"dir", "directory"},
    };
    for (const char* sub : {"check", "sum", "convert"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(sub) + " " + c.file);
            std::vector<std::string> cmd = {bin("plover-hex"), sub, t / c.file};
            if (std::string(sub) == "convert") cmd.push_back(t / "out.hex");
            Cmd r = run(cmd);
            EXPECT_NE(r.status, 0);
            EXPECT_LT(r.status, 128) << "crashed";
            EXPECT_NE(r.out.find("plover-hex: "), std::string::npos) << r.out;
            if (std::string(sub) != "convert" || std::string(c.file) != "elf.hex")
                if (std::string(sub) != "convert" || std::string(c.file) != "noise.bin")
                    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
    if (getuid() != 0) {  // root reads anything
        Cmd r = run({bin("plover-hex"), "check", unreadable});
        EXPECT_EQ(r.status, 2) << r.out;
    }
    EXPECT_NE(run({bin("plover-hex")}).status, 0);
    EXPECT_NE(run({bin("plover-hex"), "frobnicate", "x"}).status, 0);
}
