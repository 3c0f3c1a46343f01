// The application kit as a maker meets it: installed with cmake --install, a new application
// made with plover-app new outside the source tree, built against the installed kit alone,
// checked with plover-hex, put on a card and started on the device (mips, the real image,
// the installed plover-sim). The application is C (memcpy, memset, memmove, memcmp, a struct
// copy, 64-bit division) with one C++ file whose static constructor must have run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Checks the run time and draws the verdict; every check that fails sets a bit.
const char* kProgram = R"(#include "plover/plover.h"

struct Cell {
    uint32_t x, y;
    char label[24];
    uint16_t colours[8];
};
static struct Cell cells[3];
extern uint32_t constructed; /* set by a static constructor in extra.cpp */

static uint32_t checks(void) {
    uint32_t bad = 0;
    struct Cell a = {0};
    a.x = 7;
    a.y = 9;
    memcpy(a.label, "struct copy", 12);
    for (int i = 0; i < 8; i++) a.colours[i] = (uint16_t)(i * 0x1111);
    cells[1] = a;
    struct Cell b = cells[1];
    if (memcmp(&a, &b, sizeof a) != 0) bad |= 1;
    if (b.y != 9 || b.colours[7] != 0x7777 || cells[0].x != 0) bad |= 2;
    char buf[32] = "0123456789";
    memmove(buf + 2, buf, 8);
    if (memcmp(buf, "0101234567", 10) != 0) bad |= 4;
    if (buf[31] != 0) bad |= 8;
    volatile uint64_t n = 1000000000000ull, d = 7;
    if (n / d != 142857142857ull || n % d != 1) bad |= 16;
    volatile int64_t sn = -1000000000000ll;
    if (sn / 7 != -142857142857ll || sn % 7 != -1) bad |= 32;
    if (strlen(b.label) != 11) bad |= 64;
    if (constructed != 0x4842) bad |= 128;
    return bad;
}

int main(void) {
    uint32_t bad = checks();
    dispstring(CON_CLEAR CON_GREEN "CDEMO" CON_WHITE "\n");
    if (bad) {
        dispstring(CON_RED "C run time BAD ");
        disphex(bad, 2);
    } else {
        dispstring("C run time OK");
    }
    for (;;) clearwdt();
}
)";

const char* kExtra = R"(#include <stdint.h>
extern "C" uint32_t constructed;
uint32_t constructed;
namespace {
struct Init {
    Init() { constructed = 0x4842; }
} init;
}
)";

TEST(Kit, NewApplicationBuiltAgainstTheInstalledKitRunsOnTheDevice) {
    TempDir t;
    std::string kit = t / "kit";
    ProcessRun inst = run_process({"cmake", "--install", PLOVER_BUILD_DIR, "--prefix", kit});
    ASSERT_EQ(inst.status, 0) << inst.out;

    // plover-app new refuses what it cannot make.
    struct Refused {
        const char* name;
        std::string dir;
        const char* message;
    } refused[] = {
        {"toolongname", t / "a", "1 to 8"},
        {"9lives", t / "b", "starting with a letter"},
        {"bad.name", t / "c", "letters, digits"},
        {"ok", kit, "not an empty folder"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        ProcessRun c = run_process({kit + "/bin/plover-app", "new", r.name, r.dir});
        EXPECT_EQ(c.status, 2) << c.out;
        EXPECT_NE(c.out.find(r.message), std::string::npos) << c.out;
    }

    std::string dir = t / "cdemo";
    ProcessRun made = run_process({kit + "/bin/plover-app", "new", "cdemo", dir});
    ASSERT_EQ(made.status, 0) << made.out;
    std::string lists = slurp(dir + "/CMakeLists.txt");
    EXPECT_NE(lists.find("plover_app(cdemo SOURCES cdemo.c HEX CDEMO.HEX"), std::string::npos) << lists;
    ASSERT_TRUE(fs::exists(dir + "/cdemo.c"));
    // The template builds as it is; then this test's program replaces it.
    std::ofstream(dir + "/cdemo.c") << kProgram;
    std::ofstream(dir + "/extra.cpp") << kExtra;
    std::string sources = "SOURCES cdemo.c";
    lists.replace(lists.find(sources), sources.size(), sources + " extra.cpp");
    std::ofstream(dir + "/CMakeLists.txt") << lists;

    ProcessRun conf = run_process({"cmake", "-S", dir, "-B", dir + "/build"});
    ASSERT_EQ(conf.status, 0) << conf.out;
    ProcessRun build = run_process({"cmake", "--build", dir + "/build"});
    ASSERT_EQ(build.status, 0) << build.out;
    EXPECT_NE(build.out.find("CDEMO.HEX: "), std::string::npos) << build.out;
    EXPECT_NE(build.out.find("bytes in the application region"), std::string::npos) << build.out;
    EXPECT_NE(build.out.find("RAM "), std::string::npos) << build.out;
    // The struct copies and initialisers really are calls of the run time.
    std::string map = slurp(dir + "/build/cdemo.map");
    EXPECT_NE(map.find(" memcpy\n"), std::string::npos);
    EXPECT_NE(map.find(" memset\n"), std::string::npos);

    std::string hex = dir + "/build/CDEMO.HEX";
    // The installed commands run the installed bootloader image, not the build's.
    ProcessRun help = run_process({kit + "/bin/plover-hex", "check", "--help"});
    EXPECT_NE(help.out.find(kit + "/share/plover/plover.hex"), std::string::npos) << help.out;
    ProcessRun check = run_process({kit + "/bin/plover-hex", "check", hex});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("App code ID OK"), std::string::npos) << check.out;

    std::string card = t / "card.img";
    ProcessRun mk = run_process({kit + "/bin/plover-card", "make", card, hex});
    ASSERT_EQ(mk.status, 0) << mk.out;
    ProcessRun run = run_process({kit + "/bin/plover-sim", "--cpu", "mips", "--card", card, "--out", t / "out", "-e",
                                  "hold 1; expect-text \"CDEMO\" within 5s; release 1; wait 200ms; press 4;"
                                  " expect-text \"App code ID OK\" within 5s; press 1; expect-app-started within 60s;"
                                  " expect-text \"C run time OK\" within 3s"});
    EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
