// What the bootloader does with an application HEX file, worked out on the host from the file's
// bytes alone: its record reader (one record at a time, skipping to each colon, taking a record
// only when it is right), the load check up to the App ID record, and the programming run onto
// an erased application region with rows programmed AND-wise, up to the seal or the message
// that refuses it. Written apart from the firmware's own code, so that the two can be held
// against each other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/memory_map.h"

namespace tools {

// The application region (board/memory_map.h).
using memory_map::APP_BASE;
using memory_map::APP_END;
using memory_map::APP_SUMWORD;
using memory_map::APP_ENTRY_PHYS;
using memory_map::APP_IDADDR;
using memory_map::APP_ID;
inline constexpr uint32_t ROW = memory_map::FLASH_ROW;

// What one call of the device's record reader gives.
enum class RecordCode : uint32_t {
    Data = 0,       // a data record with data
    ReadFail = 1,   // the file ends before a whole record
    BadLength = 2,  // length field above 128
    BadType = 3,    // a record type the device does not know
    BadDigit = 4,   // a character of the record that is not a hex digit
    BadSum = 5,     // the record's checksum does not match
    BadEla = 6,     // an extended linear address record whose length is not 2
    End = 7,        // the end-of-file record
};

// One call of the device's record reader.
struct ReadRecord {
    RecordCode code = RecordCode::Data;
    size_t line = 0;         // line of the record's colon (1-based); for ReadFail the last line seen
    uint32_t length = 0;     // length field as decoded (0xFFFFFFFF: not hex)
    uint32_t type = 0;       // type field as decoded
    uint32_t addr = 0;       // full address (hexaddr) for code 0
    uint32_t hexaddrhi = 0;  // upper address after the call
    std::vector<uint8_t> data;  // data bytes (Data, End)
    struct PassedOver {
        size_t line;
        uint32_t type;
    };
    std::vector<PassedOver> passed_over;  // start-address and empty data records passed over in this call
    std::string text;           // the record's characters after the colon, as read
    bool ready() const { return code == RecordCode::Data || code == RecordCode::End; }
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
// How the programming run ends: sealed, or stopped with one of the device's messages (the
// checksum word then stays erased).
enum class ProgramResult { NotRun, Sealed, FileReadError, RecordOverSumWord, NoCode, NoEntry };

struct LoadOutcome {
    CheckVerdict verdict = CheckVerdict::ReadErr;
    size_t verdict_line = 0;   // the record the verdict is about (ID record, offending record)
    RecordCode verdict_code = RecordCode::Data;  // reader code behind ReadErr / FileReadError
    uint32_t file_id = 0;      // App ID digits in the file (IdOk, IdMismatch)
    ProgramResult program = ProgramResult::NotRun;
    size_t program_line = 0;   // record that ended the run (end record or failure)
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
