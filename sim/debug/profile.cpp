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
    std::map<std::string, uint64_t> by_function;
    for (auto [block, n] : by_block_) {
        const ElfSymbols::Function* f = symbols.function_at(block);
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, "(no symbol: %08x)", block);
        by_function[f ? f->name : std::string(unknown)] += n;
    }
    std::vector<std::pair<std::string, uint64_t>> rows(by_function.begin(), by_function.end());
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::ofstream f(path, std::ios::binary);
    char line[512];
    std::snprintf(line, sizeof line, "# device time sampled every %.0f us: %llu samples, %.3f s\n",
                  to_seconds(kPeriod) * 1e6, static_cast<unsigned long long>(total_), to_seconds(total_ * kPeriod));
    f << line << "# samples\tself_s\tshare\tfunction\n";
    for (auto& [name, n] : rows) {
        std::snprintf(line, sizeof line, "%llu\t%.6f\t%5.1f%%\t%s\n", static_cast<unsigned long long>(n),
                      to_seconds(n * kPeriod), total_ ? 100.0 * double(n) / double(total_) : 0.0, name.c_str());
        f << line;
    }
    if (!f.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
