// plover-hex on files nobody here wrote the way our writers do: a DOS end-of-file byte after the
// end record, an ELF laid out as GNU ld lays it out (headers in the first load segment), big
// and hostile ELF and binary files. Each case is one row of a table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>

#include "image.h"
#include "inputs.h"
#include "loadmodel.h"
#include "support/hexgen.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using hexgen::Bytes;

std::string bin(const char* name) { return std::string(PLOVER_BUILD_DIR) + "/bin/" + name; }

const std::string kGood = hexgen::file(hexgen::id_records() + std::vector<hexgen::Rec>{
                                           hexgen::ela(0x1D00), hexgen::data(0x9000, {1, 2, 3, 4}), hexgen::eof()});

// ---------------------------------------------------------------------------------------------
// A DOS end-of-file byte: after the end record the device reads no further, so neither do the
// tools; before it, the byte makes the file binary.

TEST(PloverHexFiles, DosEndOfFileByteAfterTheEndRecord) {
    TempDir t;
    std::string crlf = kGood;
    for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"LF then 0x1A", kGood + "\x1A", true},
        {"CR LF then 0x1A", crlf + "\x1A", true},
        {"0x1A then padding", kGood + std::string(127, '\x1A'), true},
        {"0x1A then junk a DOS tool never reads", kGood + "\x1A\x01\x02 binary", true},
        {"0x1A before the end record", kGood.substr(0, kGood.size() - 12) + "\x1A\n:00000001FF\n", false},
        {"0x1A and no end record", kGood.substr(0, kGood.size() - 12) + "\x1A", false},
    };
    std::string plain_sum = run_process({bin("plover-hex"), "sum", t.write("PLAIN.HEX", kGood)}).out;
    ASSERT_EQ(plain_sum, "FFFC8012\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.write("DOS.HEX", c.text);
        ProcessRun chk = run_process({bin("plover-hex"), "check", "--model-only", path});
        ProcessRun sum = run_process({bin("plover-hex"), "sum", path});
        ProcessRun conv = run_process({bin("plover-hex"), "convert", path, t / "OUT.HEX"});
        if (c.accepted) {
            EXPECT_EQ(chk.status, 0) << chk.out;
            EXPECT_EQ(sum.out, plain_sum);
            EXPECT_EQ(conv.status, 0) << conv.out;
            std::string err;
            EXPECT_EQ(*tools::read_file(t / "OUT.HEX", &err), hexgen::bytes(kGood));
        } else {
            // check still gives the device's verdict, with a word on the byte.
            EXPECT_NE(chk.out.find("binary"), std::string::npos) << chk.out;
            EXPECT_NE(chk.out.find("the device says"), std::string::npos) << chk.out;
            EXPECT_NE(sum.status, 0);
            EXPECT_EQ(conv.status, 2) << conv.out;
        }
    }
    // The device itself, on the real image: it programs the file as if the byte were not there.
    std::string dos = t.write("DOSDEV.HEX", crlf + "\x1A");
    ProcessRun dev = run_process({bin("plover-hex"), "check", dos});
    EXPECT_EQ(dev.status, 0) << dev.out;
    EXPECT_NE(dev.out.find("Done. Sum=FFFC8012"), std::string::npos) << dev.out;
}

// ---------------------------------------------------------------------------------------------
// ELF files.

// A little-endian ELF32 MIPS executable written field by field, for layouts no linker here makes.
struct ElfSegment {
    uint32_t type = 1;  // PT_LOAD
    uint32_t offset, paddr, filesz;
};

Bytes elf_file(const std::vector<ElfSegment>& segs, size_t file_size, uint16_t phentsize = 32) {
    Bytes f(std::max<size_t>(file_size, 52 + segs.size() * phentsize), 0);
    auto put16 = [&](size_t at, uint32_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v), put16(at + 2, v >> 16); };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), f.begin());
    put16(16, 2);  // ET_EXEC
    put16(18, 8);  // EM_MIPS
    put32(20, 1);
    put32(24, 0x9D009000);
    put32(28, 52);  // e_phoff
    put16(40, 52);
    put16(42, phentsize);
    put16(44, uint32_t(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        size_t ph = 52 + i * phentsize;
        put32(ph, segs[i].type);
        put32(ph + 4, segs[i].offset);
        put32(ph + 8, segs[i].paddr | 0x80000000);
        put32(ph + 12, segs[i].paddr);
        put32(ph + 16, segs[i].filesz);
        put32(ph + 20, segs[i].filesz);
    }
    for (size_t i = 52 + segs.size() * phentsize; i < f.size(); i++) f[i] = uint8_t(i * 13 + 5);
    return f;
}

void put32_at(Bytes& f, size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) f[at + k] = uint8_t(v >> (8 * k));
}

// GNU ld puts the ELF header and program headers at the start of the first load segment, whose
// load address is then the page below the first section: 32 KB of headers and padding in front
// of the application. The image is what llvm-objcopy writes: the sections only.
TEST(PloverHexFiles, ElfWithHeadersInItsFirstSegmentGivesObjcopysBytes) {
    if (std::string(PLOVER_TEST_CLANG).empty() || std::string(PLOVER_TEST_LLD).empty() ||
        std::string(PLOVER_TEST_OBJCOPY).empty())
        GTEST_SKIP() << "clang, ld.lld or llvm-objcopy not found";
    TempDir t;
    t.write("a.c",
            "const unsigned table[64] = {1, 2, 3, 4, 5, 6, 7, 8};\n"
            "unsigned counter = 5;\n"
            "int main(void) { return table[counter] + 3; }\n");
    t.write("gnu.ld",
            "ENTRY(main)\n"
            "PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }\n"
            "SECTIONS {\n"
            "  . = 0x9D009000;\n"
            "  .text : AT(ADDR(.text) & 0x1FFFFFFF) { *(.text*) } :text\n"
            "  .rodata : AT(LOADADDR(.text) + SIZEOF(.text)) { *(.rodata*) } :text\n"
            "  .data 0xA0000000 : AT(LOADADDR(.rodata) + SIZEOF(.rodata)) { *(.data* .sdata*) } :data\n"
            "  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) }\n"
            "}\n");
    ProcessRun cc = run_process({PLOVER_TEST_CLANG, "--target=mipsel-unknown-elf", "-march=mips32r2", "-msoft-float",
                                 "-mno-abicalls", "-fno-pic", "-G0", "-O1", "-c", t / "a.c", "-o", t / "a.o"});
    ASSERT_EQ(cc.status, 0) << cc.out;
    ProcessRun ld = run_process({PLOVER_TEST_LLD, "-T", t / "gnu.ld", t / "a.o", "-o", t / "a.elf"});
    ASSERT_EQ(ld.status, 0) << ld.out;
    ProcessRun oc = run_process({PLOVER_TEST_OBJCOPY, "-O", "ihex", t / "a.elf", t / "objcopy.hex"});
    ASSERT_EQ(oc.status, 0) << oc.out;

    std::string err;
    auto elf = tools::read_file(t / "a.elf", &err);
    auto ref = tools::read_file(t / "objcopy.hex", &err);
    ASSERT_TRUE(elf && ref) << err;
    // The layout is the one in question: the first segment starts at file offset 0.
    ASSERT_EQ(elf->at(52 + 4), 0);
    tools::Image mine, theirs;
    ASSERT_TRUE(tools::load_elf(*elf, &mine, &err)) << err;
    ASSERT_TRUE(tools::load_hex(*ref, &theirs, nullptr, &err)) << err;
    EXPECT_EQ(mine, theirs);
    EXPECT_FALSE(mine.at(0x1D008FFF)) << "nothing below the first section";
    EXPECT_LT(mine.size(), 1024u);

    // The converted file carries the same bytes, and no record falls outside the application.
    ProcessRun conv = run_process({bin("plover-hex"), "convert", "--app-id", "4842", t / "a.elf", t / "A.HEX"});
    EXPECT_EQ(conv.status, 0) << conv.out;
    EXPECT_EQ(conv.out.find("before the App ID"), std::string::npos) << conv.out;
    tools::LoadOutcome m = tools::model_load(*tools::read_file(t / "A.HEX", &err));
    EXPECT_EQ(int(m.verdict), int(tools::CheckVerdict::IdOk));
}

// Files that must never abort the tool: each either converts or is refused with a reason.
TEST(PloverHexFiles, BigAndHostileInputs) {
    TempDir t;
    // 64 load segments of 64 KB each, 4 MB in all, no section table.
    std::vector<ElfSegment> many;
    const size_t kSegBytes = 0x10000, kHeaders = 52 + 64 * 32;
    for (uint32_t i = 0; i < 64; i++) many.push_back({1, uint32_t(kHeaders + i * kSegBytes), 0x1D009000u + i * 0x10000u, uint32_t(kSegBytes)});
    Bytes big = elf_file(many, kHeaders + 64 * kSegBytes);
    // GNU-ld-style without sections: the first segment holds the headers; they are left out.
    Bytes headers_in_first = elf_file({{1, 0, 0x1D008F00, 0x200}}, 0x200);
    Bytes good = elf_file({{1, 0x100, 0x1D009000, 0x40}}, 0x140);
    auto with = [](Bytes f, const std::function<void(Bytes&)>& change) {
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::string load_address;  // for a raw binary
        int status;                // 0 written (the device's answer may still be no), 2 refused
        const char* message;       // in the output
        size_t bytes;              // bytes of the image, when written
    } cases[] = {
        {"4 MB ELF, 64 segments", big, "", 0, "", 64 * kSegBytes},
        {"headers in the first segment", headers_in_first, "", 0, "", 0x200 - kHeaders + 32 * 63},
        {"truncated ELF header", Bytes(good.begin(), good.begin() + 40), "", 2, "not an ELF", 0},
        {"64-bit ELF", with(good, [](Bytes& f) { f[4] = 2; }), "", 2, "32-bit", 0},
        {"big-endian ELF", with(good, [](Bytes& f) { f[5] = 2; }), "", 2, "little-endian", 0},
        {"relocatable object", with(good, [](Bytes& f) { f[16] = 1; }), "", 2, "not an executable", 0},
        {"program headers past the end", with(good, [](Bytes& f) { put32_at(f, 28, 0xFFFFFFF0); }), "", 2, "outside the file", 0},
        {"65535 program headers", with(good, [](Bytes& f) { f[44] = f[45] = 0xFF; }), "", 2, "outside the file", 0},
        {"program header entries too small", with(good, [](Bytes& f) { f[42] = 8; }), "", 2, "outside the file", 0},
        {"segment past the end of the file", with(good, [](Bytes& f) { put32_at(f, 52 + 16, 0xFFFFFFF0); }), "", 2, "outside the file", 0},
        {"segment past the top of memory", with(good, [](Bytes& f) { put32_at(f, 52 + 12, 0xFFFFFFF0); }), "", 2, "past the top", 0},
        {"section table past the end", with(good, [](Bytes& f) { put32_at(f, 32, 0x7FFFFFFF); f[46] = 40; f[48] = 0xFF; }), "", 0, "", 0x40},
        {"no loadable bytes", with(good, [](Bytes& f) { put32_at(f, 52 + 16, 0); }), "", 2, "no loadable bytes", 0},
        {"binary past the top of memory", Bytes(64, 0x11), "0xFFFFFFF0", 2, "does not fit", 0},
        {"binary to the top of memory", Bytes(16, 0x11), "0xFFFFFFF0", 0, "", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t / "in.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        tools::ConvertOptions opts;
        if (!c.load_address.empty()) opts.load_address = uint32_t(*tools::parse_number(c.load_address));
        std::vector<std::string> notes;
        std::string err;
        auto text = tools::convert_file(path, opts, &notes, &err);
        EXPECT_EQ(text ? 0 : 2, c.status) << err;
        if (!text) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            continue;
        }
        tools::Image img;
        ASSERT_TRUE(tools::load_hex(hexgen::bytes(*text), &img, nullptr, &err)) << err;
        EXPECT_EQ(img.size(), c.bytes);
    }
}

// A 100 MB raw binary (sparse on disk) converts as one run, never byte by byte.
TEST(PloverHexFiles, HundredMegabyteBinary) {
    TempDir t;
    std::string path = t / "big.bin";
    fs::path p(path);
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(p, 100u << 20);
    ProcessRun r = run_process({bin("plover-hex"), "convert", "--load-address", "0x9D009000", path, t / "BIG.HEX"});
    EXPECT_LT(r.status, 128) << "crashed: " << r.out;
    EXPECT_EQ(r.out.find("bad_alloc"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(t / "BIG.HEX"));
}

// Every single-byte change of a real ELF and a real HEX file: the conversion ends with a file or
// a reason, never an abort.
TEST(PloverHexFiles, MutatedFilesNeverAbort) {
    TempDir t;
    std::string err;
    auto demo = tools::read_file(std::string(PLOVER_BUILD_DIR) + "/firmware/demo.elf", &err);
    ASSERT_TRUE(demo) << err;
    std::vector<Bytes> seeds = {*demo, hexgen::bytes(kGood)};
    size_t runs = 0;
    for (const Bytes& seed : seeds) {
        size_t span = std::min<size_t>(seed.size(), 512);  // the headers, where parsing decides
        for (size_t at = 0; at < span; at++)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(seed[at] ^ 0x80), uint8_t(0x1A)}) {
                Bytes f = seed;
                f[at] = v;
                std::string path = t / "m.bin";
                std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
                tools::ConvertOptions opts;
                opts.load_address = 0x9D009000;
                std::vector<std::string> notes;
                auto text = tools::convert_file(path, opts, &notes, &err);
                EXPECT_TRUE(text || !err.empty());
                runs++;
            }
    }
    EXPECT_GT(runs, 1000u);
}

}  // namespace
