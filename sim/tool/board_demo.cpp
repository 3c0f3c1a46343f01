// Runs the board set-up of the firmware on the virtual device and prints every pin afterwards.
#include <cstdio>

#include "board/board.h"
#include "command_line.h"
#include "cpu/native.h"
#include "handheld.h"
#include "pic32/ports.h"

int main(int argc, char** argv) {
    if (int status = plover::no_options(argc, argv, "plover-board-demo", "Prints every pin after the firmware's board set-up.");
        status >= 0)
        return status;
    sim::Handheld hh;
    sim::DirectFirmware fw(hh.dev);
    inithardware();
    std::printf("Pins after inithardware, at %.1f us of device time:\n", sim::to_seconds(hh.dev.now()) * 1e6);
    for (int p = 0; p < 3; p++) {
        sim::Port port = sim::Port(p);
        auto& ports = hh.dev.ports();
        std::printf("port %c  TRIS %04X  LAT %04X  ANSEL %04X  CNPU %04X  CNPD %04X  ODC %04X\n  ", 'A' + p,
                    ports.reg(port, sim::Ports::TRIS), ports.reg(port, sim::Ports::LAT),
                    ports.reg(port, sim::Ports::ANSEL), ports.reg(port, sim::Ports::CNPU),
                    ports.reg(port, sim::Ports::CNPD), ports.reg(port, sim::Ports::ODC));
        for (unsigned b = 0; b < 16; b++) {
            if (!(sim::Ports::present(port) & (1u << b))) continue;
            bool out = !(ports.reg(port, sim::Ports::TRIS) & (1u << b));
            std::printf(" R%c%u:%s%d", 'A' + p, b, out ? "out=" : "in=", hh.dev.pin({port, uint8_t(b)}));
        }
        std::printf("\n");
    }
    return 0;
}
