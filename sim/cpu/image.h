// Reading a firmware image in Intel HEX into the device's flash, as a PIC32 programmer does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

struct HexChunk {
    uint32_t addr;  // physical address of the first byte
    std::vector<uint8_t> bytes;
};

// Parses Intel HEX text: data (00), end of file (01), extended segment (02) and extended
// linear (04) address records; start-address records (03, 05) are accepted and ignored.
// Throws std::runtime_error naming the line for a malformed record, a bad checksum, an unknown
// record type or a missing end-of-file record.
std::vector<HexChunk> parse_hex(const std::string& text, const std::string& source_name);

// Programs a HEX file into program flash and boot flash: erases both (all bytes 0xFF), writes
// every data byte at its physical address (KSEG0/KSEG1 addresses are taken as their physical
// ones) and tells the device's flash listeners. Throws std::runtime_error for a file that
// cannot be read, is malformed, or has data outside program and boot flash.
void program_hex_file(Device& dev, const std::string& path);

}  // namespace sim
