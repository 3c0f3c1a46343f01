#include "loadmodel.h"

#include <cstdio>
#include <map>

namespace tools {

namespace {

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

std::string hexn(uint32_t v, int n) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", n, v & (n >= 8 ? 0xFFFFFFFFu : ((1u << (4 * n)) - 1)));
    return b;
}

int digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

uint32_t DeviceReader::gethex(uint32_t start, uint32_t len) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < len; i++) {
        int d = start + i < sizeof buf_ ? digit(buf_[start + i]) : -1;
        if (d < 0) return 0xFFFFFFFF;
        v = (v << 4) | uint32_t(d);
    }
    return v;
}

size_t DeviceReader::line_at(size_t pos) {
    for (; line_pos_ < pos && line_pos_ < f_.size(); line_pos_++)
        if (f_[line_pos_] == '\n') line_++;
    return line_;
}

ReadRecord DeviceReader::next() {
    ReadRecord r;
    for (;;) {
        while (pos_ < f_.size() && f_[pos_] != ':') pos_++;
        if (pos_ >= f_.size()) {
            // The file's last line with anything on it.
            size_t last = f_.size();
            while (last > 0 && (f_[last - 1] == '\n' || f_[last - 1] == '\r')) last--;
            r.code = RecordCode::ReadFail;
            r.line = last > line_pos_ ? line_at(last) : line_;
            r.text.clear();
            r.hexaddrhi = hexaddrhi_;
            return r;
        }
        size_t colon = pos_++;
        r.line = line_at(colon);
        r.text.clear();
        auto fail = [&](RecordCode c) {
            r.code = c;
            r.hexaddrhi = hexaddrhi_;
            return r;
        };
        // Header: one read of 8 characters; a short read consumes what is left.
        if (f_.size() - pos_ < 8) {
            r.text.assign(f_.begin() + long(pos_), f_.end());
            pos_ = f_.size();
            return fail(RecordCode::ReadFail);
        }
        for (int i = 0; i < 8; i++) buf_[i] = f_[pos_ + i];
        r.text.assign(f_.begin() + long(pos_), f_.begin() + long(pos_ + 8));
        pos_ += 8;
        for (uint32_t i = 0; i < 8; i += 2)
            if (gethex(i, 2) == 0xFFFFFFFF) return fail(RecordCode::BadDigit);
        r.length = gethex(0, 2);
        uint32_t address = gethex(2, 4);
        r.type = gethex(6, 2);
        if (r.length > 128) return fail(RecordCode::BadLength);
        size_t need = (r.length + 1) * 2;
        if (f_.size() - pos_ < need) {
            r.text.append(f_.begin() + long(pos_), f_.end());
            pos_ = f_.size();
            return fail(RecordCode::ReadFail);
        }
        for (size_t i = 0; i < need; i++) buf_[8 + i] = f_[pos_ + i];
        r.text.append(f_.begin() + long(pos_), f_.begin() + long(pos_ + need));
        pos_ += need;
        // Every character a hex digit, and all bytes summing to 0.
        uint32_t total = 0;
        for (uint32_t i = 0; i < 4 + r.length + 1; i++) {
            uint32_t b = gethex(2 * i, 2);
            if (b == 0xFFFFFFFF) return fail(RecordCode::BadDigit);
            total += b;
        }
        if (total & 0xFF) return fail(RecordCode::BadSum);
        if (r.type == 4) {
            if (r.length != 2) return fail(RecordCode::BadEla);
            hexaddrhi_ = gethex(8, 4);
            continue;
        }
        if (r.type == 3 || r.type == 5 || (r.type == 0 && r.length == 0)) {
            r.passed_over.push_back({r.line, r.type});
            continue;
        }
        r.hexaddrhi = hexaddrhi_;
        if (r.type != 0 && r.type != 1) {
            r.code = RecordCode::BadType;
            return r;
        }
        r.addr = (hexaddrhi_ << 16) | address;
        r.data.resize(r.length);
        for (uint32_t k = 0; k < r.length; k++) r.data[k] = uint8_t(gethex(8 + 2 * k, 2));
        r.code = r.type == 1 ? RecordCode::End : RecordCode::Data;
        return r;
    }
}

uint32_t region_sum(const std::vector<uint8_t>& region) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < APP_SUMWORD - APP_BASE; i++) sum += uint32_t(int32_t(int8_t(region[i])));
    return sum;
}

namespace {

// Collects findings, at most a few of each kind, then one line that says how many more.
class Findings {
public:
    explicit Findings(std::vector<Finding>& out) : out_(out) {}
    void add(const std::string& kind, Severity s, size_t line, std::string text) {
        unsigned& n = count_[kind];
        n++;
        if (n <= kLimit) out_.push_back({s, line, std::move(text)});
        sev_[kind] = s;
    }
    void finish() {
        for (auto& [kind, n] : count_)
            if (n > kLimit)
                out_.push_back({sev_[kind], 0, "... and " + std::to_string(n - kLimit) + " more like that (" + kind + ")"});
    }

private:
    static constexpr unsigned kLimit = 8;
    std::vector<Finding>& out_;
    std::map<std::string, unsigned> count_;
    std::map<std::string, Severity> sev_;
};

std::string range_text(uint32_t addr, uint32_t len) {
    return "0x" + hex8(addr) + (len > 1 ? "-0x" + hex8(addr + len - 1) : "");
}

// KSEG0 and KSEG1, where the processor sees program flash and boot flash; KSEG2 and KSEG3 above
// them map nothing on this chip.
bool virtual_address(uint32_t a) { return a >= 0x80000000u && a < 0xC0000000u; }

// Says where a record outside the application region goes instead.
void outside_region(Findings& f, const ReadRecord& r) {
    uint32_t a = r.addr;
    uint32_t len = r.length;
    std::string where = "record at " + range_text(a, len);
    if (a >= 0x1D000000 && a < APP_BASE) {
        std::string t = where + " is in the bootloader's own flash: ignored";
        if (uint64_t(a) + len > APP_BASE) t += " (its bytes from 0x1D008000 on are lost with it)";
        f.add("bootloader flash", Severity::Warning, r.line, t);
    } else if (a >= 0x1FC00BF0 && a < 0x1FC00C00) {
        f.add("configuration words", Severity::Note, r.line,
              where + " holds configuration words: not programmed (the device keeps its own)");
    } else if (a >= 0x1FC00000 && a < 0x1FC00C00) {
        f.add("boot flash", Severity::Warning, r.line, where + " is in boot flash: ignored");
    } else if (a >= APP_END && a < 0x1D100000) {
        f.add("past flash", Severity::Warning, r.line, where + " is past the end of program flash: ignored");
    } else if (virtual_address(a)) {
        f.add("virtual address", Severity::Warning, r.line,
              where + " is a processor (KSEG0/KSEG1) address: ignored; the device takes physical addresses "
                      "(plover-hex convert turns them into physical ones)");
    } else {
        f.add("not flash", Severity::Warning, r.line, where + " is not program flash: ignored");
    }
}

void read_failure(Findings& f, const ReadRecord& r, const char* during) {
    switch (r.code) {
    case RecordCode::ReadFail:
        if (r.text.empty())
            f.add("failure", Severity::Warning, r.line,
                  std::string("the file ends ") + during + ": no end-of-file record (:00000001FF)");
        else
            f.add("failure", Severity::Warning, r.line, "record is cut short: the file ends inside it");
        break;
    case RecordCode::BadLength:
        f.add("failure", Severity::Warning, r.line,
              "record not taken: it holds " + std::to_string(r.length) +
                  " data bytes; the device reads records of at most 128 (plover-hex convert)");
        break;
    case RecordCode::BadDigit:
        f.add("failure", Severity::Warning, r.line, "record not taken: a character in it is not a hex digit");
        break;
    case RecordCode::BadSum:
        f.add("failure", Severity::Warning, r.line, "record not taken: its checksum is wrong");
        break;
    case RecordCode::BadEla:
        f.add("failure", Severity::Warning, r.line,
              "record not taken: an extended linear address record holds " + std::to_string(r.length) +
                  " data bytes, not 2");
        break;
    case RecordCode::BadType:
        f.add("failure", Severity::Warning, r.line,
              "record type " + hexn(r.type, 2) + " is not taken: the device reads only 00, 01, 03, 04 and 05");
        break;
    case RecordCode::Data:
    case RecordCode::End: break;
    }
}

void passed_over(Findings& f, const ReadRecord& r) {
    for (const ReadRecord::PassedOver& p : r.passed_over)
        f.add("passed over", Severity::Note, p.line,
              p.type == 0 ? "data record without data: read and passed over"
                          : "start-address record (type " + hexn(p.type, 2) + "): read and passed over");
}

}  // namespace

LoadOutcome model_load(const std::vector<uint8_t>& file) {
    LoadOutcome o;
    Findings f(o.findings);
    DeviceReader rd(file);

    // The load check: records up to the one at 0x1FC00BF0, all in the 0x1FC0 segment.
    for (;;) {
        ReadRecord r = rd.next();
        passed_over(f, r);
        if (!r.ready()) {
            o.verdict = CheckVerdict::ReadErr;
            o.verdict_line = r.line;
            o.verdict_code = r.code;
            read_failure(f, r, "before the App ID record at 0x1FC00BF0");
            f.finish();
            return o;
        }
        if (r.code == RecordCode::Data && r.addr == APP_IDADDR) {
            o.file_id = rd.id_digits();
            o.verdict = o.file_id == APP_ID ? CheckVerdict::IdOk : CheckVerdict::IdMismatch;
            o.verdict_line = r.line;
            if (r.length < 2)
                f.add("id record", Severity::Warning, r.line,
                      "the App ID record holds " + std::to_string(r.length) +
                          " data bytes; the device reads its ID from the first four digits after the type field");
            if (o.verdict == CheckVerdict::IdMismatch)
                f.add("id", Severity::Warning, r.line,
                      "the App ID is read from the data digits as they stand: they must begin 4842 "
                      "(DEVCFG3 = 0xxxxx4248 in the little-endian word)");
            break;
        }
        if (rd.hexaddrhi() != 0x1FC0) {
            o.verdict = CheckVerdict::FormatBad;
            o.verdict_line = r.line;
            std::string t = "record at 0x" + hex8(r.addr) + " comes before the App ID record at 0x1FC00BF0";
            // Is the ID record further on? Then the records are merely in address order.
            DeviceReader rest = rd;
            size_t id_line = 0;
            for (ReadRecord q = rest.next(); q.code != RecordCode::ReadFail || !q.text.empty(); q = rest.next())
                if (q.code == RecordCode::Data && q.addr == APP_IDADDR) {
                    id_line = q.line;
                    break;
                }
            if (id_line)
                t += "; it is at line " + std::to_string(id_line) +
                     ": the configuration-word records must come first (plover-hex convert puts them first)";
            else
                t += "; the file has no record at 0x1FC00BF0 carrying the App ID (plover-hex convert --app-id adds one)";
            f.add("format", Severity::Warning, r.line, t);
            f.finish();
            return o;
        }
        if (r.code == RecordCode::End)
            f.add("end before id", Severity::Warning, r.line,
                  "an end-of-file record before the App ID record: the load check reads on past it");
        else
            f.add("configuration words", Severity::Note, r.line,
                  "record at " + range_text(r.addr, r.length) + " is read by the load check and not programmed");
    }

    // The programming run onto an erased region.
    o.region.assign(APP_END - APP_BASE, 0xFF);
    std::vector<uint32_t> owner(APP_END - APP_BASE, 0);  // line that last programmed each byte
    bool landed = false;
    auto stop = [&](ProgramResult res, size_t line) {
        o.program = res;
        o.program_line = line;
        f.add("failure", Severity::Warning, 0, "the run stops; the checksum word stays erased, so the region does not verify");
        f.finish();
        return o;
    };
    for (;;) {
        ReadRecord r = rd.next();
        passed_over(f, r);
        if (!r.ready()) {
            o.verdict_code = r.code;
            read_failure(f, r, "before the end-of-file record, which ends the programming run");
            return stop(ProgramResult::FileReadError, r.line);
        }
        if (r.code == RecordCode::End) {
            o.program_line = r.line;
            if (r.length > 0)
                f.add("eof with data", Severity::Warning, r.line, "end-of-file record with data: its data is not programmed");
            // Whatever follows is never read.
            size_t after = 0, first = 0;
            for (ReadRecord q = rd.next(); q.code != RecordCode::ReadFail || !q.text.empty(); q = rd.next()) {
                if (q.code == RecordCode::Data) {
                    if (!first) first = q.line;
                    after++;
                }
            }
            if (after)
                f.add("after end", Severity::Warning, first,
                      std::to_string(after) + " record(s) with data from here on come after the end-of-file record at line " +
                          std::to_string(r.line) + ", which ends the run: ignored");
            break;
        }
        if (r.addr - APP_BASE >= APP_END - APP_BASE) {
            outside_region(f, r);
            continue;
        }
        uint32_t off = r.addr - APP_BASE;
        if (r.addr + r.length > APP_SUMWORD) {
            f.add("checksum word", Severity::Warning, r.line,
                  "record at " + range_text(r.addr, r.length) +
                      " reaches the checksum word 0x1D03FFFC-0x1D03FFFF: the device refuses it; an application "
                      "leaves these four bytes unset");
            return stop(ProgramResult::RecordOverSumWord, r.line);
        }
        uint32_t overlap_at = 0, overlap_n = 0, overlap_line = 0;
        for (uint32_t k = 0; k < r.length; k++) {
            uint32_t i = off + k;
            if (owner[i] && !overlap_n) {
                overlap_at = APP_BASE + i;
                overlap_line = owner[i];
            }
            if (owner[i]) overlap_n++;
            owner[i] = uint32_t(r.line);
            o.region[i] &= r.data[k];
        }
        landed = true;
        if (overlap_n)
            f.add("overlap", Severity::Warning, r.line,
                  std::to_string(overlap_n) + " byte(s) from 0x" + hex8(overlap_at) + " were already programmed by line " +
                      std::to_string(overlap_line) + ": flash keeps the AND of both");
    }

    if (!landed) {
        f.add("no code", Severity::Warning, 0,
              "no record of the file lies in the application region 0x1D008000-0x1D03FFFB: nothing to start");
        return stop(ProgramResult::NoCode, o.program_line);
    }
    uint32_t entry = 0;
    for (int i = 3; i >= 0; i--) entry = (entry << 8) | o.region[APP_ENTRY_PHYS - APP_BASE + uint32_t(i)];
    if (entry == 0xFFFFFFFF) {
        f.add("entry", Severity::Warning, 0,
              "nothing is programmed at the entry 0x9D009000 (physical 0x1D009000): the device refuses to seal");
        return stop(ProgramResult::NoEntry, o.program_line);
    }
    o.program = ProgramResult::Sealed;
    o.sum = region_sum(o.region);
    o.stored = o.sum;
    for (uint32_t i = 0; i < 4; i++) o.region[APP_SUMWORD - APP_BASE + i] = uint8_t(o.stored >> (8 * i));
    o.verifies = true;
    f.finish();
    return o;
}

std::vector<std::string> verdict_lines(const LoadOutcome& o) {
    std::vector<std::string> v;
    switch (o.verdict) {
    case CheckVerdict::IdOk: v = {"App code ID OK"}; break;
    case CheckVerdict::IdMismatch:
        v = {"WARNING", "App code ID mismatch:", "Expecting 4842,", "ID in file = " + hexn(o.file_id, 4),
             "May be wrong code", "for this hardware"};
        break;
    case CheckVerdict::FormatBad: v = {"Format bad:", "No User ID"}; break;
    case CheckVerdict::ReadErr: v = {"Read Err"}; break;
    }
    switch (o.program) {
    case ProgramResult::FileReadError: v.push_back("File/read error"); break;
    case ProgramResult::RecordOverSumWord: v.push_back("Record over sum word"); break;
    case ProgramResult::NoCode: v.push_back("No code in app area"); break;
    case ProgramResult::NoEntry: v.push_back("No code at 9D009000"); break;
    case ProgramResult::NotRun:
    case ProgramResult::Sealed: break;
    }
    if (o.program == ProgramResult::Sealed) {
        v.push_back("Done. Sum=" + hex8(o.sum));
        if (o.verifies) {
            v.push_back("Starting");
        } else {
            v.insert(v.end(), {"WARNING!", "App code bad Checksum", "Code sum = " + hex8(o.sum),
                               "Sum value= " + hex8(o.stored)});
        }
    }
    return v;
}

}  // namespace tools
