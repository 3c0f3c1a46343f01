// The bootloader image as the build leaves it in build/firmware: the HEX file read back by
// srec_cat against the ELF's loadable segments, the memory layout, the size report, the
// main-module object and the file-system component, and the link-time checks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "board/config.h"
#include "core/scratch.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
const std::string kDir = PLOVER_BUILD_DIR "/firmware";
const std::string kScript = PLOVER_SOURCE_DIR "/firmware/board/plover.ld";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

using Command = ProcessRun;
Command run(const std::vector<std::string>& argv) { return run_process(argv); }

// The first of the names found on PATH.
std::string tool(std::initializer_list<const char*> names) {
    const char* path = std::getenv("PATH");
    for (const char* n : names) {
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && access((d + "/" + n).c_str(), X_OK) == 0) return n;
    }
    return *names.begin();
}

// The bytes of an ELF32 little-endian file's loaded sections, at their physical addresses (the
// load address of the program header that holds each).
std::map<uint32_t, uint8_t> elf_load_image(const std::string& path) {
    std::string f = read_file(path);
    std::map<uint32_t, uint8_t> bytes;
    auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, f.data() + o, 2); return v; };
    auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, f.data() + o, 4); return v; };
    if (f.size() < 52 || f.compare(0, 4, "\x7F" "ELF") != 0) return bytes;
    uint32_t phoff = u32(28), shoff = u32(32);
    uint16_t phentsize = u16(42), phnum = u16(44), shentsize = u16(46), shnum = u16(48);
    for (uint16_t s = 0; s < shnum; s++) {
        size_t sh = shoff + size_t(s) * shentsize;
        uint32_t type = u32(sh + 4), flags = u32(sh + 8), addr = u32(sh + 12), offset = u32(sh + 16),
                 size = u32(sh + 20);
        if (type != 1 || !(flags & 2) || size == 0) continue;  // SHT_PROGBITS, SHF_ALLOC
        for (uint16_t i = 0; i < phnum; i++) {
            size_t ph = phoff + size_t(i) * phentsize;
            uint32_t vaddr = u32(ph + 8), paddr = u32(ph + 12), memsz = u32(ph + 20);
            if (u32(ph) != 1 || addr < vaddr || addr + size > vaddr + memsz) continue;  // PT_LOAD
            for (uint32_t k = 0; k < size; k++) bytes[paddr + (addr - vaddr) + k] = uint8_t(f[offset + k]);
            break;
        }
    }
    return bytes;
}

// srec_cat's reading of a HEX file, as a binary of the range [begin, end) with holes 0xFF.
std::string srec_range(const std::string& hex, uint32_t begin, uint32_t end) {
    sim::ScratchDir dir("plover-image-test");
    std::string out = dir.path() + "/range.bin";
    auto h = [](uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", v);
        return std::string(b);
    };
    Command r = run({"srec_cat", hex, "-intel", "-crop", h(begin), h(end), "-fill", "0xFF", h(begin), h(end), "-offset",
                     "-" + h(begin), "-o", out, "-binary"});
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(out);
}

TEST(Image, HexReadBySrecCatEqualsTheElfLoadSegmentsAtPhysicalAddresses) {
    const std::string hex = kDir + "/plover.hex";
    auto elf = elf_load_image(kDir + "/plover.elf");
    ASSERT_GT(elf.size(), 4096u);
    struct Region {
        uint32_t begin, end;
    };
    const Region regions[] = {{0x1FC00000, 0x1FC00C00}, {0x1D000000, 0x1D040000}};
    size_t covered = 0;
    for (const Region& r : regions) {
        std::string bin = srec_range(hex, r.begin, r.end);
        ASSERT_EQ(bin.size(), r.end - r.begin);
        for (uint32_t a = r.begin; a < r.end; a++) {
            auto it = elf.find(a);
            uint8_t want = it == elf.end() ? 0xFF : it->second;
            if (it != elf.end()) covered++;
            ASSERT_EQ(uint8_t(bin[a - r.begin]), want) << std::hex << "at 0x" << a;
        }
    }
    EXPECT_EQ(covered, elf.size()) << "every loadable byte lies in boot flash or program flash";

    // Nothing at or above the application region; the configuration words in their place.
    for (auto& [a, b] : elf) EXPECT_FALSE(a >= 0x1D008000 && a < 0x1FC00000) << std::hex << a;
    std::string boot = srec_range(hex, 0x1FC00BF0, 0x1FC00C00);
    const uint32_t words[] = {0xCFFFFFFF, 0xFFFAFFF9, 0xFFEB0FD9, 0x7FFFFFFB};
    for (int i = 0; i < 4; i++) {
        uint32_t w;
        std::memcpy(&w, boot.data() + 4 * i, 4);
        EXPECT_EQ(w, words[i]) << "DEVCFG" << 3 - i;
    }
    EXPECT_EQ(plover_config_words[0], words[0]);
}

TEST(Image, HexUsesExtendedLinearAddressesAndNoStartRecord) {
    std::string hex = read_file(kDir + "/plover.hex");
    std::istringstream in(hex);
    std::string line;
    std::vector<std::string> bases;
    int eof = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ASSERT_GE(line.size(), 11u);
        std::string type = line.substr(7, 2);
        EXPECT_TRUE(type == "00" || type == "01" || type == "04") << line;
        if (type == "04") bases.push_back(line.substr(9, 4));
        if (type == "01") eof++;
    }
    EXPECT_EQ(eof, 1);
    EXPECT_NE(std::find(bases.begin(), bases.end(), "1FC0"), bases.end());
    EXPECT_NE(std::find(bases.begin(), bases.end(), "1D00"), bases.end());
    for (auto& b : bases) EXPECT_TRUE(b == "1FC0" || b == "1D00") << b;
}

TEST(Image, ElfPlacesVectorsStartUpAndDataAsLaidOut) {
    std::string readelf = tool({"llvm-readelf-14", "llvm-readelf"});
    Command r = run({readelf, "-S", "-s", "--wide", kDir + "/plover.elf"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto section = [&](const std::string& name) -> std::pair<uint32_t, uint32_t> {
        std::regex re("\\] " + std::regex_replace(name, std::regex("\\."), "\\.") +
                      " +[A-Z_]+ +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)");
        std::smatch m;
        if (!std::regex_search(r.out, m, re)) return {0, 0};
        return {uint32_t(std::stoul(m[1], nullptr, 16)), uint32_t(std::stoul(m[2], nullptr, 16))};
    };
    auto symbol = [&](const std::string& name) -> uint32_t {
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex(": ([0-9a-f]{8}) .* " + name + "\n"))) return 0;
        return uint32_t(std::stoul(m[1], nullptr, 16));
    };
    EXPECT_EQ(section(".reset").first, 0xBFC00000u);
    EXPECT_EQ(section(".bev_excpt").first, 0xBFC00380u);
    EXPECT_EQ(section(".dbg_excpt").first, 0xBFC00480u);
    EXPECT_EQ(section(".config_words"), std::make_pair(0xBFC00BF0u, 16u));
    EXPECT_EQ(section(".gen_excpt").first, 0x9D000180u);
    EXPECT_EQ(section(".vector_table"), std::make_pair(0x9D000200u, 44u * 32));
    EXPECT_EQ(section(".text").first, 0x9D001000u);
    auto dinit = section(".dinit");
    EXPECT_LT(dinit.first + dinit.second, 0x9D008000u);
    EXPECT_EQ(section(".data").first, 0xA0000000u);
    EXPECT_LT(section(".data").first, section(".sbss").first);
    EXPECT_LE(section(".sbss").first, section(".bss").first);
    EXPECT_EQ(symbol("_gp"), 0xA0007FF0u);
    EXPECT_EQ(symbol("_stack"), 0xA000FFF8u);
    EXPECT_EQ(symbol("_ebase_address"), 0x9D000000u);
    EXPECT_EQ(symbol("_vector_spacing"), 1u);
    EXPECT_EQ(symbol("_min_stack_size"), 0x400u);
    EXPECT_EQ(symbol("_min_heap_size"), 16u);
    for (const char* fn : {"main", "__pic32_software_reset", "_general_exception_handler", "_DefaultInterrupt",
                           "_on_reset", "_on_bootstrap", "FSInit", "FindFirst", "FindNext", "FSfopen", "FSfread"})
        EXPECT_NE(symbol(fn), 0u) << fn;

    // Every interrupt vector jumps to _DefaultInterrupt: lui k0, %hi; addiu k0, %lo; jr k0.
    auto img = elf_load_image(kDir + "/plover.elf");
    uint32_t target = symbol("_DefaultInterrupt");
    for (uint32_t n = 0; n < 44; n++) {
        uint32_t at = 0x1D000200 + 32 * n, w[3];
        for (int k = 0; k < 3; k++) {
            w[k] = 0;
            for (int b = 0; b < 4; b++) w[k] |= uint32_t(img[at + 4 * k + b]) << (8 * b);
        }
        uint32_t addr = ((w[0] & 0xFFFF) << 16) + uint32_t(int32_t(int16_t(w[1] & 0xFFFF)));
        EXPECT_EQ(addr, target) << "vector " << n;
        EXPECT_EQ(w[2], 0x03400008u) << "vector " << n;
    }
}

TEST(Image, SizeReportFiguresMatchTheElf) {
    std::string report = read_file(kDir + "/plover_size.txt");
    ASSERT_FALSE(report.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("code region +([0-9]+) of 28672")));
    uint32_t code = uint32_t(std::stoul(m[1]));
    ASSERT_TRUE(std::regex_search(report, m, std::regex("boot flash +([0-9]+) of 3072")));
    uint32_t boot = uint32_t(std::stoul(m[1]));

    uint32_t elf_code = 0, elf_boot = 0;
    for (auto& [a, b] : elf_load_image(kDir + "/plover.elf")) {
        if (a >= 0x1D001000 && a < 0x1D008000) elf_code++;
        if (a >= 0x1FC00000 && a < 0x1FC00C00) elf_boot++;
    }
    // The report counts section sizes; the load image also has the alignment gaps between them.
    EXPECT_LE(code, elf_code);
    EXPECT_GE(code + 64, elf_code);
    EXPECT_EQ(boot, elf_boot);
    EXPECT_GT(code, 4096u);

    uint32_t folders_flash = 0;
    for (const char* folder : {"board", "display", "flash", "hex", "supervisor", "MDD_File_System"}) {
        ASSERT_TRUE(std::regex_search(report, m, std::regex(std::string("\n +") + folder + " +([0-9]+) +([0-9]+)\n")))
            << folder << "\n" << report;
        EXPECT_GT(std::stoul(m[1]), 0u) << folder;
        folders_flash += uint32_t(std::stoul(m[1]));
    }
    EXPECT_LE(folders_flash, code + boot + 1424);
}

TEST(Image, MainModuleAndFsComponentLinkIntoTheSameImage) {
    std::string nm = tool({"llvm-nm-14", "llvm-nm"});
    Command undefined = run({nm, "-u", kDir + "/plover_main_module.o"});
    ASSERT_EQ(undefined.status, 0) << undefined.out;
    for (const char* s : {"FSInit", "FindFirst", "FindNext", "FSfopen", "FSfread"})
        EXPECT_TRUE(std::regex_search(undefined.out, std::regex(std::string("\\b") + s + "\n"))) << s << undefined.out;
    Command defined = run({nm, "--defined-only", kDir + "/plover_main_module.o"});
    for (const char* s : {" main", " plover_config_words", " _reset", " __pic32_software_reset"})
        EXPECT_NE(defined.out.find(std::string(s) + "\n"), std::string::npos) << s;
    Command fs_defined = run({nm, "--defined-only", kDir + "/plover_fs.a"});
    for (const char* s : {" FSInit", " FindFirst", " FindNext", " FSfopen", " FSfread"})
        EXPECT_NE(fs_defined.out.find(std::string(s) + "\n"), std::string::npos) << s;
    std::string module = read_file(kDir + "/plover_main_module.o");
    ASSERT_GT(module.size(), 18u);
    EXPECT_EQ(module[16], 1) << "a relocatable object (ET_REL)";

    // The image from the module and the component is the image from the object files.
    auto a = elf_load_image(kDir + "/plover.elf"), b = elf_load_image(kDir + "/plover_objects.elf");
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(read_file(kDir + "/plover.hex"), read_file(kDir + "/plover_objects.hex"));
}

// The link refuses an image that does not fit: extra code past the bootloader's region, RAM
// that leaves no room for the stack, configuration words that are not the 16 bytes.
TEST(Image, LinkFailsWhenTheImageDoesNotFit) {
    std::string lld = tool({"ld.lld-14", "ld.lld"});
    std::string clang = tool({"clang-14", "clang"});
    sim::ScratchDir scratch("plover-link-test");
    ASSERT_FALSE(scratch.path().empty());
    fs::path dir = scratch.path();
    // An object with one array `extra` of n bytes in `section`, compiled as the image is.
    auto blob = [&](const char* name, size_t n, const char* section) {
        fs::path src = dir / (std::string(name) + ".c"), obj = dir / (std::string(name) + ".o");
        std::ofstream(src) << "__attribute__((section(\"" << section << "\"), used)) "
                           << (std::string(section).find("bss") != std::string::npos ? "" : "const ")
                           << "char extra[" << n << "]" << (std::string(section).find("bss") != std::string::npos ? "" : " = {1}")
                           << ";\n";
        Command r = run({clang, "--target=mipsel-unknown-elf", "-march=mips32r2", "-msoft-float", "-mno-abicalls",
                         "-fno-pic", "-G8", "-c", src.string(), "-o", obj.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        return obj.string();
    };
    auto link = [&](const std::string& extra, const std::string& keep) {
        return run({lld, "-T", kScript, "--gc-sections", "--error-limit=0", "-u", keep, "-o", (dir / "out.elf").string(),
                    kDir + "/plover_main_module.o", kDir + "/plover_fs.a", extra});
    };
    struct Case {
        const char* name;
        size_t size;
        const char* section;
        const char* message;  // nullptr: the link succeeds
    };
    const Case cases[] = {
        {"small", 256, ".text.extra", nullptr},
        // Larger than the whole code region, whatever the image itself takes of it.
        {"code", 28 * 1024, ".text.extra", "pass 0x9D007FFF"},
        {"rodata", 28 * 1024, ".rodata.extra", "pass 0x9D007FFF"},
        {"ram", 63 * 1024, ".bss.extra", "passes the stack"},
        {"config", 4, ".config_words", "configuration words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string obj = blob(c.name, c.size, c.section);
        Command r = link(obj, "extra");
        if (!c.message) {
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
}

}  // namespace
