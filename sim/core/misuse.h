// What the firmware asked of the chip or of a part that the real thing would not do as meant:
// a word written into a full buffer, a bus clocked too fast for the part on it, a command the
// panel refuses while locked. The model does what the hardware would (the word is lost, the
// part sees noise); this ledger says why, so that a run that fails because of it says so.
// The same kind of ledger holds the readings in doubt: where the sources on a part disagree, the
// model takes the reading under which the firmware works and counts what it took.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/scheduler.h"

namespace sim {

class MisuseLog {
public:
    struct Entry {
        uint64_t count = 0;
        Cycle first = 0;  // device time of the first one
    };
    // `who`: the part or module ("SPI1", "panel", "card"); `what`: the misuse in a few words.
    void note(const std::string& who, const std::string& what, Cycle at) {
        Entry& e = entries_[{who, what}];
        if (e.count++ == 0) e.first = at;
    }
    const std::map<std::pair<std::string, std::string>, Entry>& entries() const { return entries_; }
    uint64_t total() const {
        uint64_t n = 0;
        for (auto& [k, e] : entries_) n += e.count;
        return n;
    }
    void clear() { entries_.clear(); }

private:
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace sim
