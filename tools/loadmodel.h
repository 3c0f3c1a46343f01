// What the bootloader does with an application HEX file, worked out on the host from the file's
// bytes alone: its record reader (one record at a time, skipping to each colon), the load check
// up to the App ID record, and the programming run onto an erased application region with rows
// programmed AND-wise. Written apart from the firmware's own code, so that the two can be held
// against each other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

inline constexpr uint32_t APP_BASE = 0x1D008000;   // first byte of the application region
inline constexpr uint32_t APP_END = 0x1D040000;    // first byte after it
inline constexpr uint32_t APP_SUMWORD = 0x1D03FFFC;
inline constexpr uint32_t APP_ENTRY_PHYS = 0x1D009000;
inline constexpr uint32_t APP_IDADDR = 0x1FC00BF0;
inline constexpr uint32_t APP_ID = 0x4842;
inline constexpr uint32_t ROW = 128;

// One call of the device's record reader.
struct ReadRecord {
    uint32_t code = 0;       // 0 record ready, 1 end of file or short record, 2 bad length, 3 bad type
    size_t line = 0;         // line of the record's colon (1-based); for code 1 the last line seen
    uint32_t length = 0;     // length field as decoded (0xFFFFFFFF: not hex)
    uint32_t type = 0;       // type field as decoded
    uint32_t addr = 0;       // full address (hexaddr) for code 0
    uint32_t hexaddrhi = 0;  // upper address after the call
    std::vector<uint8_t> data;  // data bytes as the device programs them (a bad digit pair: 0xFF)
    bool bad_digits = false;    // some data digit is not hex
    bool checksum_ok = true;    // the record's checksum byte matches (the device never checks it)
    std::vector<size_t> ela_lines;  // extended linear address records consumed within this call
    std::string text;           // the record's characters after the colon, as read
};

// The device's reader over a file's bytes. Works like the firmware's: it never goes back, and
// its 512-byte record buffer keeps what earlier records left in it.
class DeviceReader {
public:
    explicit DeviceReader(const std::vector<uint8_t>& file) : f_(file) {}
    ReadRecord next();
    uint32_t hexaddrhi() const { return hexaddrhi_; }
    // The first four data digits of the last record (the App ID as the load check reads it).
    uint32_t id_digits() const { return gethex(8, 4); }
    bool at_end() const { return pos_ >= f_.size(); }

private:
    uint32_t gethex(uint32_t start, uint32_t len) const;
    size_t line_at(size_t pos);

    const std::vector<uint8_t>& f_;
    size_t pos_ = 0;
    size_t line_pos_ = 0, line_ = 1;  // line number counted up to line_pos_
    uint8_t buf_[512] = {};
    uint32_t hexaddrhi_ = 0;
};

enum class Severity { Note, Warning };

struct Finding {
    Severity severity;
    size_t line;  // 0: not tied to a line
    std::string text;
};

enum class CheckVerdict { IdOk, IdMismatch, FormatBad, ReadErr };
enum class ProgramResult { NotRun, Sealed, FileReadError };

struct LoadOutcome {
    CheckVerdict verdict = CheckVerdict::ReadErr;
    size_t verdict_line = 0;   // the record the verdict is about (ID record, offending record)
    uint32_t verdict_code = 0; // reader code behind ReadErr / FileReadError
    uint32_t file_id = 0;      // App ID digits in the file (IdOk, IdMismatch)
    ProgramResult program = ProgramResult::NotRun;
    size_t program_line = 0;   // record that ended the run (zero-length record or failure)
    uint32_t sum = 0;          // "Done. Sum=" value
    uint32_t stored = 0;       // checksum word after sealing
    bool verifies = false;
    std::vector<uint8_t> region;  // the application region after the run, sealed (APP_END - APP_BASE bytes)
    std::vector<Finding> findings;

    bool will_program() const { return verdict == CheckVerdict::IdOk || verdict == CheckVerdict::IdMismatch; }
    bool good() const { return will_program() && program == ProgramResult::Sealed && verifies; }
};

// Runs the load check and, when the device would offer PROGRAM, the programming run.
LoadOutcome model_load(const std::vector<uint8_t>& file);

// The checksum of an application region image: signed bytes of APP_BASE..APP_SUMWORD-1.
uint32_t region_sum(const std::vector<uint8_t>& region);

// The device's screen words for a verdict and a run (lines, without colour codes).
std::vector<std::string> verdict_lines(const LoadOutcome& o);

}  // namespace tools
