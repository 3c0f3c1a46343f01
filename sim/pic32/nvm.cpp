#include "nvm.h"

#include <cstring>

namespace sim {
namespace {
const RegSpec kRegs[] = {
    // WR is handled by hand; WRERR and LVDERR are set by a failed operation and cleared by a
    // no-operation, never written.
    {"NVMCON", 0x1F80F400, 0, 0x0000400F, true},
    {"NVMKEY", 0x1F80F410, 0, 0xFFFFFFFF, false},
    {"NVMADDR", 0x1F80F420, 0, 0xFFFFFFFF, true},
    {"NVMDATA", 0x1F80F430, 0, 0xFFFFFFFF, false},
    {"NVMSRCADDR", 0x1F80F440, 0, 0xFFFFFFFF, false},
};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
}  // namespace

Nvm::Nvm(Device& dev) : SfrModel(dev, kRegs) {}

const char* Nvm::kind_name(Kind k) {
    switch (k) {
        case Kind::Word: return "word";
        case Kind::Row: return "row";
        case Kind::PageErase: return "page-erase";
    }
    return "?";
}

const char* Nvm::fault_name(FaultKind k) {
    switch (k) {
        case FaultKind::None: return "none";
        case FaultKind::WriteError: return "wrerr";
        case FaultKind::LowVoltage: return "lvderr";
        case FaultKind::Unprogrammed: return "unprogrammed";
    }
    return "?";
}

void Nvm::fail_at(uint64_t k, Fault f) { faults_.push_back({started_total_ + k, f}); }

void Nvm::reset() {
    if (cut_event_) {
        dev_.cancel(cut_event_);
        cut_event_ = 0;
    }
    if (pending_) {
        dev_.cancel(pending_);
        pending_ = 0;
        current_.end = dev_.now();
        current_.completed = false;
        log_.push_back(current_);
    }
    SfrModel::reset();
    key1_seq_ = key2_seq_ = 0;
}

void Nvm::clear_log() {
    log_.clear();
    misuses_.clear();
    for (auto& c : counts_) c = 0;
    outside_app_ = 0;
    and_conflicts_ = 0;
}

void Nvm::misuse(std::string what) {
    dev_.note_misuse("NVM", what);
    misuses_.push_back({dev_.now(), std::move(what)});
}

uint32_t Nvm::read(size_t i) {
    if (i == KEY) return 0;  // write-only
    return val_[i];
}

void Nvm::write(size_t i, uint32_t v) {
    uint64_t seq = dev_.write_seq();
    if (i == KEY) {
        if (v == UNLOCK_KEY1) {
            key1_seq_ = seq;
        } else if (v == UNLOCK_KEY2 && key1_seq_ && key1_seq_ + 1 == seq) {
            key2_seq_ = seq;
        } else {
            key1_seq_ = key2_seq_ = 0;
        }
        return;
    }
    if (i != CON) {
        if (busy()) misuse("NVM register written while an operation runs");
        store(i, v);
        return;
    }
    uint32_t old = val_[CON];
    if (busy()) {
        // The running operation keeps WR set; NVMOP and WREN are held until it ends.
        if ((v ^ old) & (NVMOP | WREN)) misuse("NVMCON changed while an operation runs");
        return;
    }
    bool sets_wr = (v & WR) != 0;
    bool unlocked = key2_seq_ && key2_seq_ + 1 == seq;
    key1_seq_ = key2_seq_ = 0;
    if (!sets_wr) {
        store(CON, v);
        return;
    }
    if (!unlocked) {
        store(CON, v & ~WR);
        misuse("WR set without the unlock sequence just before it");
        return;
    }
    if (!(old & WREN) || !(v & WREN)) {
        store(CON, v & ~WR);
        misuse("WR set with WREN clear");
        return;
    }
    store(CON, v & ~WR);
    start_operation();
}

void Nvm::start_operation() {
    uint32_t op = val_[CON] & NVMOP;
    uint32_t addr = phys(val_[ADDR]);
    Kind kind;
    uint32_t size;
    Cycle duration;
    if (op == 0) {
        // No operation: it clears the error bits at once and is not logged.
        val_[CON] &= ~(WRERR | LVDERR);
        return;
    }
    switch (op) {
        case 1: kind = Kind::Word, size = 4, duration = timing_.word; break;
        case 3: kind = Kind::Row, size = 128, duration = timing_.row; break;
        case 4: kind = Kind::PageErase, size = 1024, duration = timing_.page; break;
        default: misuse("unsupported NVMOP " + std::to_string(op)); return;
    }
    if (addr % size) {
        misuse(std::string(kind_name(kind)) + " at unaligned address " + hex(addr));
        return;
    }
    if (addr < kFlashBase || addr + size > kFlashBase + kFlashSize) {
        misuse(std::string(kind_name(kind)) + " outside program flash at " + hex(addr));
        return;
    }
    if (kind == Kind::Row) dev_.read_ram(phys(val_[SRCADDR]), rowbuf_, sizeof rowbuf_);
    if (kind == Kind::Word) word_ = val_[DATA];
    bool cut_here = cut_armed_ && ops_started_ == cut_op_;
    ops_started_++;
    current_fault_ = {};
    for (size_t i = 0; i < faults_.size(); i++) {
        if (faults_[i].op != started_total_) continue;
        current_fault_ = faults_[i].fault;
        faults_.erase(faults_.begin() + long(i));
        break;
    }
    started_total_++;
    if (cut_here && cut_phase_ == CutPhase::Before) {
        fire_cut_now();
        return;
    }
    if (addr < kAppBase || addr >= kAppEnd) outside_app_++;
    counts_[size_t(kind)]++;
    current_ = {dev_.now(), dev_.now() + duration, kind, addr, false, current_fault_.kind};
    if (current_fault_.kind != FaultKind::None) faults_fired_++;
    val_[CON] |= WR;
    pending_ = dev_.schedule(current_.end, EventClass::Hardware, [this] { finish(); });
    if (cut_here && cut_phase_ == CutPhase::Middle) {
        Cycle at = current_.start + Cycle(double(duration) * cut_fraction_);
        if (at >= current_.end) at = current_.end - 1;
        double f = cut_fraction_;
        cut_event_ = dev_.schedule(at, EventClass::Hardware, [this, f] {
            cut_event_ = 0;
            apply_partial(f);
            fire_cut_now();
        });
    }
}

const char* Nvm::phase_name(CutPhase p) {
    switch (p) {
        case CutPhase::Before: return "before";
        case CutPhase::Middle: return "middle";
        case CutPhase::After: return "after";
    }
    return "?";
}

void Nvm::cut_at(uint64_t k, CutPhase phase, double fraction) {
    if (cut_event_) dev_.cancel(cut_event_);
    cut_event_ = 0;
    ops_started_ = 0;
    cut_op_ = k;
    cut_phase_ = phase;
    cut_fraction_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    cut_armed_ = true;
    cut_fired_ = false;
}

void Nvm::fire_cut_now() {
    cut_armed_ = false;
    cut_fired_ = true;
    dev_.power_cut();
}

void Nvm::apply_partial(double fraction) {
    if (!pending_) return;
    uint8_t* f = dev_.bus().flash.data() + (current_.addr - kFlashBase);
    uint32_t words = current_.kind == Kind::Word ? 1 : current_.kind == Kind::Row ? 32 : 256;
    // Bits done so far, counted over the operation's words in order.
    uint64_t bits = uint64_t(double(words) * 32.0 * fraction);
    for (uint32_t w = 0; w < words && bits > 0; w++) {
        uint32_t now, target;
        std::memcpy(&now, f + 4 * w, 4);
        if (current_.kind == Kind::PageErase) {
            target = 0xFFFFFFFF;
        } else if (current_.kind == Kind::Row) {
            std::memcpy(&target, rowbuf_ + 4 * w, 4);
            target &= now;
        } else {
            target = word_ & now;
        }
        uint32_t n = bits >= 32 ? 32 : uint32_t(bits);
        uint32_t mask = n == 32 ? 0xFFFFFFFF : (1u << n) - 1;
        now = (now & ~mask) | (target & mask);
        std::memcpy(f + 4 * w, &now, 4);
        bits -= n;
    }
    dev_.flash_changed(current_.addr, words * 4);
}

void Nvm::finish() {
    pending_ = 0;
    uint8_t* f = dev_.bus().flash.data() + (current_.addr - kFlashBase);
    const FaultKind fault = current_fault_.kind;
    if (fault == FaultKind::WriteError || fault == FaultKind::LowVoltage) {
        current_.completed = true;
        log_.push_back(current_);
        val_[CON] = (val_[CON] & ~WR) | (fault == FaultKind::WriteError ? WRERR : LVDERR);
        if (cut_armed_ && cut_phase_ == CutPhase::After && ops_started_ == cut_op_ + 1) fire_cut_now();
        return;
    }
    const uint32_t size = current_.kind == Kind::Word ? 4 : current_.kind == Kind::Row ? 128 : 1024;
    uint8_t before[1024];
    if (fault == FaultKind::Unprogrammed) std::memcpy(before, f, size);
    uint32_t len = 0;
    auto program = [&](const uint8_t* src, uint32_t n) {
        for (uint32_t k = 0; k < n; k++) {
            if (src[k] != 0xFF && (src[k] & ~f[k])) and_conflicts_++;
            f[k] &= src[k];
        }
        len = n;
    };
    switch (current_.kind) {
        case Kind::Word: {
            uint8_t w[4];
            std::memcpy(w, &word_, 4);
            program(w, 4);
            break;
        }
        case Kind::Row: program(rowbuf_, 128); break;
        case Kind::PageErase:
            std::memset(f, 0xFF, 1024);
            len = 1024;
            break;
    }
    if (fault == FaultKind::Unprogrammed) {
        // The masked bits of every word keep what they held before.
        for (uint32_t w = 0; w < size / 4; w++) {
            uint32_t now, old;
            std::memcpy(&now, f + 4 * w, 4);
            std::memcpy(&old, before + 4 * w, 4);
            now = (now & ~current_fault_.mask) | (old & current_fault_.mask);
            std::memcpy(f + 4 * w, &now, 4);
        }
    }
    current_.completed = true;
    log_.push_back(current_);
    val_[CON] &= ~WR;
    dev_.flash_changed(current_.addr, len);
    if (cut_armed_ && cut_phase_ == CutPhase::After && ops_started_ == cut_op_ + 1) fire_cut_now();
}

}  // namespace sim
