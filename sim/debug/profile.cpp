#include "profile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace sim {

void Profiler::start(Device& dev, std::function<uint32_t()> where) {
    dev_ = &dev;
    where_ = std::move(where);
    dev.schedule(dev.now() + kPeriod, EventClass::Hardware, [this] { sample(); });
}

void Profiler::sample() {
    if (dev_->powered()) {
        by_block_[where_()]++;
        total_++;
    }
    dev_->schedule(dev_->now() + kPeriod, EventClass::Hardware, [this] { sample(); });
}

bool Profiler::write(const std::string& path, const ElfSymbols& symbols, std::string* error) const {
    struct Row {
        std::string name;
        uint64_t samples = 0;
        bool counted = false;
        uint64_t calls = 0;
    };
    // By function (its physical start), or by block where no function covers it (above 2^32).
    std::map<uint64_t, Row> rows_by;
    for (auto [block, n] : by_block_) {
        const ElfSymbols::Function* f = symbols.function_at(block);
        uint64_t key = f ? f->phys : (1ull << 32 | block);
        Row& r = rows_by[key];
        if (f) {
            r.name = f->name;
        } else {
            char unknown[32];
            std::snprintf(unknown, sizeof unknown, "(no symbol: %08x)", block);
            r.name = unknown;
        }
        r.samples += n;
    }
    if (calls_) {
        for (const ElfSymbols::Function& f : symbols.functions()) {
            uint64_t c = calls_(f.phys);
            auto it = rows_by.find(f.phys);
            if (it == rows_by.end()) {
                if (c == 0) continue;  // neither run nor sampled
                it = rows_by.emplace(f.phys, Row{f.name}).first;
            }
            it->second.counted = true;
            it->second.calls = c;
        }
    }
    std::vector<Row> rows;
    for (auto& [key, r] : rows_by) rows.push_back(r);
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.samples != b.samples ? a.samples > b.samples : a.calls > b.calls;
    });
    std::ofstream f(path, std::ios::binary);
    char line[512];
    std::snprintf(line, sizeof line, "# device time sampled every %.0f us: %llu samples, %.3f s\n",
                  to_seconds(kPeriod) * 1e6, static_cast<unsigned long long>(total_), to_seconds(total_ * kPeriod));
    f << line << "# samples\tself_s\tshare\tcalls\tfunction\n";
    for (const Row& r : rows) {
        char calls[24] = "-";
        if (r.counted) std::snprintf(calls, sizeof calls, "%llu", static_cast<unsigned long long>(r.calls));
        std::snprintf(line, sizeof line, "%llu\t%.6f\t%5.1f%%\t%s\t%s\n", static_cast<unsigned long long>(r.samples),
                      to_seconds(r.samples * kPeriod), total_ ? 100.0 * double(r.samples) / double(total_) : 0.0,
                      calls, r.name.c_str());
        f << line;
    }
    if (!f.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
