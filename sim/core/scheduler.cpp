#include "scheduler.h"

namespace sim {

Scheduler::Id Scheduler::at(Cycle when, EventClass cls, std::function<void()> fn) {
    Id id = next_++;
    Key k{when, uint8_t(cls), id};
    events_.emplace(k, std::move(fn));
    keys_.emplace(id, k);
    return id;
}

bool Scheduler::cancel(Id id) {
    auto it = keys_.find(id);
    if (it == keys_.end()) return false;
    events_.erase(it->second);
    keys_.erase(it);
    return true;
}

void Scheduler::run_due(Cycle now) {
    while (!events_.empty() && events_.begin()->first.when <= now) {
        auto node = events_.extract(events_.begin());
        keys_.erase(node.key().seq);
        node.mapped()();
    }
}

void Scheduler::clear() {
    events_.clear();
    keys_.clear();
}

}  // namespace sim
