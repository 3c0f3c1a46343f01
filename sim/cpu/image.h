// Intel HEX on the host: the one strict reader that the virtual device (loading a firmware image
// as a PIC32 programmer does) and the tools (plover-hex convert) share.
//
// Strict means: every record well formed, its length field equal to what it holds, its
// checksum right, its type known, nothing after the end-of-file record but a DOS end-of-file
// mark (0x1A, and whatever follows it, as DOS editors leave it). This is not the device's own
// reader, which is more forgiving; tools/loadmodel.h models that one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"

namespace sim {

struct HexChunk {
    uint32_t addr;  // address of the first byte, as the records give it (not made physical)
    std::vector<uint8_t> bytes;
    size_t line;    // line of the first record of the chunk
};

struct HexFile {
    // Data records in file order; a record that continues the one before it joins its chunk.
    std::vector<HexChunk> chunks;
    size_t end_line = 0;                 // the end-of-file record's line; 0: there is none
    std::vector<size_t> start_records;   // lines of start-address records (03, 05), left out
};

struct HexError {
    size_t line;
    std::string what;
};

// The text before a DOS end-of-file mark that follows the end-of-file record; the whole text
// when there is no such mark. A 0x1A anywhere before the end record is left in (it is not text).
std::string_view hex_text_without_dos_eof(std::string_view text);

// Reads Intel HEX text: data (00), end of file (01), extended segment (02) and extended linear
// (04) address records, start-address records (03, 05) noted and left out. Lines end in LF or
// CR LF; blanks around a record and blank lines are allowed. A missing end-of-file record is not
// an error here (end_line says so); each caller decides. nullopt and `error` for anything else.
std::optional<HexFile> read_hex(std::string_view text, HexError* error);

// Programs a HEX file into program flash and boot flash: erases both (all bytes 0xFF), writes
// every data byte at its physical address (KSEG0/KSEG1 addresses are taken as their physical
// ones) and tells the device's flash listeners. Throws std::runtime_error for a file that
// cannot be read, is malformed, has no end-of-file record, or has data outside program and
// boot flash.
void program_hex_file(Device& dev, const std::string& path);

}  // namespace sim

namespace sim {

// The bootloader image a command runs when it is given none: the installed one beside the
// command (<prefix>/share/plover/plover.hex for <prefix>/bin/<command>), else the one this
// build made.
std::string default_image_path();

}  // namespace sim
