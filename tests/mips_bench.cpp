// Speed of the mips backend, printed as figures: instructions per second on a compute loop,
// and device seconds per wall second on idle loops (the probe's watchdog-clearing loop, the
// bootloader waiting on its warning screen).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "cpu/mips/backend.h"
#include "handheld.h"

using namespace sim;

namespace {

double wall_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void probe(uint32_t command, Cycle span, const char* what) {
    Device dev;
    MipsBackend cpu(dev, PLOVER_BUILD_DIR "/firmware/test/probe.hex");
    std::memcpy(dev.bus().ram.data() + 0xC000, &command, 4);
    cpu.run_until(from_ms(10));  // translation warm-up
    uint64_t i0 = cpu.instructions();
    Cycle c0 = dev.now();
    auto t0 = std::chrono::steady_clock::now();
    cpu.run_until(c0 + span);
    double wall = wall_since(t0);
    double instr = double(cpu.instructions() - i0);
    std::printf("%-44s %8.1f M instructions/s  %7.2f device-s per wall-s\n", what, instr / wall / 1e6,
                to_seconds(dev.now() - c0) / wall);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = plover::no_options(argc, argv, "plover-mips-bench", "Speed of the mips backend: compute, idle and the bootloader.");
        status >= 0)
        return status;
    probe(4, from_ms(2000), "probe: compute loop");
    probe(0, from_ms(2000), "probe: idle loop clearing the watchdog");

    Handheld hh;
    MipsBackend cpu(hh.dev, PLOVER_BUILD_DIR "/firmware/plover.hex");
    auto t0 = std::chrono::steady_clock::now();
    cpu.run_until(from_ms(2500));
    std::printf("%-44s %8.3f s wall\n", "bootloader: power-on to the warning screen", wall_since(t0));
    uint64_t i0 = cpu.instructions();
    Cycle c0 = hh.dev.now();
    t0 = std::chrono::steady_clock::now();
    cpu.run_until(c0 + from_ms(5000));
    double wall = wall_since(t0);
    std::printf("%-44s %8.1f M instructions/s  %7.2f device-s per wall-s\n", "bootloader: idle on the warning screen",
                double(cpu.instructions() - i0) / wall / 1e6, to_seconds(hh.dev.now() - c0) / wall);
    return 0;
}
