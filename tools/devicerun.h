// The virtual hand-held running the bootloader on a card that holds one file: boot with button
// 1 held, LOAD the file, read the screen, PROGRAM, read the screen again, and see whether the
// region verifies and the application is started. By default the real image runs on the MIPS
// emulator, so that the device's timing (the watchdog's among it) is the chip's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct DeviceRunOptions {
    std::string cpu = "mips";  // "mips": the image on the emulator; "native": the host-compiled firmware
    std::string image;         // the bootloader image for mips; empty: the one this build made
    std::string card_name = "APP.HEX";  // the file's 8.3 name on the card (it must end in .HEX)
};

// The 8.3 name a file at `path` gets on the card: its name's first 8 letters, digits, '_' or
// '-', upper case, and .HEX (the picker lists only .HEX files); APP.HEX when none is left.
std::string card_name_for(const std::string& path);

// The bootloader image this build made (build/firmware/plover.hex).
std::string default_image();

struct DeviceRun {
    bool ran = false;            // the run reached a verdict
    std::string error;           // why not
    // The device's screens from LOAD on, in the order they appeared, each as its lines: the
    // load check's, the programming run's (when PROGRAM was offered), and what followed it.
    std::vector<std::vector<std::string>> screens;
    std::vector<std::string> screen;  // the same lines, one after the other
    bool programmed = false;     // "Done. Sum=" was shown
    uint32_t sum = 0;            // the value after it
    bool verified = false;       // the application was started after programming
    bool watchdog_reset = false; // the watchdog reset the device before a verdict; `screens`
                                 // ends with what it showed then
    std::vector<uint8_t> region; // the application region afterwards (0x1D008000..0x1D03FFFF)
};

DeviceRun run_load_on_device(const std::vector<uint8_t>& hexfile, const DeviceRunOptions& opts = {});

}  // namespace tools
