// libFuzzer target: the HEX reader with the load check and the programming run, over a file
// whose text is the input. loadcheck() and program() run as they are, with the flash driver
// against the flash controller model of a virtual device; the file system is replaced by the
// input itself (the FAT reader has a target of its own) and the console by no-ops, so that an
// execution costs little more than the erase and the rows it programs.
//
// After every run, whatever the file held, it aborts when:
// - the flash controller started an operation outside the application region
//   0x1D008000..0x1D03FFFF, or recorded a misuse (bad key sequence, alignment, target);
// - boot flash or the bootloader's own flash (0x1D000000..0x1D007FFF) changed;
// - the run stopped for a reset (no time passes in the stand-in file reads, so the watchdog can
//   only fire if the run itself stops clearing it);
// - the firmware and plover-hex's file model (tools/loadmodel), written apart from it, differ on
//   whether PROGRAM is offered or the region is sealed, or a sealed region differs from the
//   model's in any byte, the checksum word included: the device seals exactly what the file says.
//
// PLOVER_HEX_FUZZ_STATS=1 makes the target print, at exit, how many runs reached the
// confirmation, how many programmed to the end and how many flash operations they started.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MDD_File_System/FSIO.h"
#include "cpu/native.h"
#include "device.h"
#include "display/display.h"
#include "loadmodel.h"
#include "pic32/nvm.h"
#include "supervisor/supervisor.h"

// --- the file: the input, read as FSfread reads a file on the card ---
struct FSFILE {
    int unused;
};

namespace {
FSFILE g_file;
const uint8_t* g_data;
size_t g_size;
size_t g_pos;
bool g_open;
}  // namespace

extern "C" FSFILE* FSfopen(const char* name, const char* mode) {
    (void)name;
    (void)mode;
    g_pos = 0;
    g_open = true;
    return &g_file;
}

// Copies what is left up to size * n bytes and returns the number of whole items, as the card's
// reader does: a short read still moves the position to the end of the file.
extern "C" size_t FSfread(void* ptr, size_t size, size_t n, FSFILE* stream) {
    if (!ptr || size == 0 || stream != &g_file || !g_open) return 0;
    size_t want = n > SIZE_MAX / size ? SIZE_MAX : size * n;
    size_t left = g_size - g_pos;
    if (want > left) want = left;
    std::memcpy(ptr, g_data + g_pos, want);
    g_pos += want;
    return want / size;
}

// The buttons (confirm() reads them; nothing here calls it).
uint32_t butstate, butpress;

// --- the console: nothing is drawn ---
uint32_t dispx, dispy, fgcol, bgcol;
void dispchar(uint32_t) {}
void dispstring(const char*) {}
void disphex(uint32_t, uint32_t) {}
void dispdec(uint32_t) {}
void dispform(const char*, uint32_t, uint32_t, uint32_t) {}

namespace {

constexpr uint32_t kBootloaderBytes = 0x8000;  // 0x1D000000..0x1D007FFF

struct Rig {
    sim::Device dev;
    sim::DirectFirmware fw{dev};
    std::vector<uint8_t> flash0, boot0;
    uint64_t runs = 0, confirmed = 0, programmed = 0, ops = 0, outside = 0;

    Rig() {
        // Every byte of program flash holds something, so that an erase or a program anywhere
        // shows; the application region starts with an old application in it.
        auto& flash = dev.bus().flash;
        for (size_t i = 0; i < flash.size(); i++) flash[i] = uint8_t(0x5A ^ (i * 37) ^ (i >> 9));
        auto& boot = dev.bus().boot;
        for (size_t i = 0; i < boot.size(); i++)
            if (i < 0xBF0 || i >= 0xC00) boot[i] = uint8_t(0xA5 ^ (i * 11));
        flash0 = flash;
        boot0 = boot;
        // Timer1 runs freely, as the board's start-up leaves it: the flash driver times the
        // detector's start-up on it.
        dev.cpu_write(0xBF800620, 0xFFFF, 4);  // PR1
        dev.cpu_write(0xBF800600, 0x8000, 4);  // T1CON: on, 1:1
    }
    ~Rig() {
        if (std::getenv("PLOVER_HEX_FUZZ_STATS"))
            std::fprintf(stderr, "hex_fuzz: %llu runs, %llu confirmed, %llu programmed, %llu flash operations, %llu out of region\n",
                         (unsigned long long)runs, (unsigned long long)confirmed,
                         (unsigned long long)programmed, (unsigned long long)ops,
                         (unsigned long long)outside);
    }
};

Rig& rig() {
    static Rig* r = new Rig;  // never destroyed while libFuzzer runs; stats printed at exit
    return *r;
}

void fail(const char* what) {
    std::fprintf(stderr, "hex_fuzz: %s\n", what);
    std::abort();
}

void stats_at_exit() { delete &rig(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig();
    std::atexit(stats_at_exit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    sim::Nvm& nvm = r.dev.nvm();
    auto& flash = r.dev.bus().flash;
    std::memcpy(flash.data(), r.flash0.data(), flash.size());
    nvm.clear_log();
    const uint64_t outside0 = nvm.outside_app_region();
    const size_t misuses0 = nvm.misuses().size();

    g_data = data;
    g_size = size;
    g_open = false;
    static Boot boot;
    bool offered = false;
    boot.state = st_listkeys;  // where LOAD is pressed
    std::memcpy(boot.loadname, "A.HEX", 6);
    try {
        loadcheck(boot);
        offered = boot.state == st_confirm;
        if (offered) {
            r.confirmed++;
            program(boot);
            if (boot.state == st_verify) r.programmed++;
        }
    } catch (sim::FirmwareReset&) {
        fail("a reset stopped the run");
    }
    r.runs++;
    r.ops += nvm.log().size();
    r.outside += nvm.outside_app_region();

    if (nvm.outside_app_region() != outside0) fail("flash operation outside the application region");
    if (nvm.misuses().size() != misuses0) fail(("flash controller misuse: " + nvm.misuses().back().what).c_str());
    if (std::memcmp(flash.data(), r.flash0.data(), kBootloaderBytes) != 0) fail("the bootloader's flash changed");
    if (r.dev.bus().boot != r.boot0) fail("boot flash changed");

    const tools::LoadOutcome m = tools::model_load(std::vector<uint8_t>(data, data + size));
    if (offered != m.will_program()) fail("the firmware and the file model differ on offering PROGRAM");
    const bool sealed = boot.state == st_verify;
    if (sealed != (m.program == tools::ProgramResult::Sealed)) fail("the firmware and the file model differ on the seal");
    if (sealed && std::memcmp(flash.data() + (tools::APP_BASE - sim::kFlashBase), m.region.data(), m.region.size()) != 0)
        fail("the sealed region differs from the file model's");
    return 0;
}
