// The virtual hand-held running the bootloader (native backend) on a card that holds one file:
// boot with button 1 held, LOAD the file, read the screen, PROGRAM, read the screen again, and
// see whether the region verifies and the application is started.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct DeviceRun {
    bool ran = false;            // the run reached a verdict
    std::string error;           // why not
    std::vector<std::string> screen;  // the device's words, in the order they appeared
    bool programmed = false;     // "Done. Sum=" was shown
    uint32_t sum = 0;            // the value after it
    bool verified = false;       // the application was started after programming
    std::vector<uint8_t> region; // the application region afterwards (0x1D008000..0x1D03FFFF)
};

DeviceRun run_load_on_device(const std::vector<uint8_t>& hexfile);

}  // namespace tools
