#include "nvm.h"

#include <cstring>

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"NVMCON", 0x1F80F400, 0, 0x0000700F, true},  // WR is handled by hand
    {"NVMKEY", 0x1F80F410, 0, 0xFFFFFFFF, false},
    {"NVMADDR", 0x1F80F420, 0, 0xFFFFFFFF, true},
    {"NVMDATA", 0x1F80F430, 0, 0xFFFFFFFF, false},
    {"NVMSRCADDR", 0x1F80F440, 0, 0xFFFFFFFF, false},
};
constexpr uint32_t kKey1 = 0xAA996655u, kKey2 = 0x556699AAu;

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

void Nvm::reset() {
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

void Nvm::misuse(std::string what) { misuses_.push_back({dev_.now(), std::move(what)}); }

uint32_t Nvm::read(size_t i) {
    if (i == KEY) return 0;  // write-only
    return val_[i];
}

void Nvm::write(size_t i, uint32_t v) {
    uint64_t seq = dev_.write_seq();
    if (i == KEY) {
        if (v == kKey1) {
            key1_seq_ = seq;
        } else if (v == kKey2 && key1_seq_ && key1_seq_ + 1 == seq) {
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
    if (addr < kAppBase || addr >= kAppEnd) outside_app_++;
    counts_[size_t(kind)]++;
    current_ = {dev_.now(), dev_.now() + duration, kind, addr, false};
    val_[CON] |= WR;
    pending_ = dev_.schedule(current_.end, EventClass::Hardware, [this] { finish(); });
}

void Nvm::finish() {
    pending_ = 0;
    uint8_t* f = dev_.bus().flash.data() + (current_.addr - kFlashBase);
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
    current_.completed = true;
    log_.push_back(current_);
    val_[CON] &= ~WR;
    dev_.flash_changed(current_.addr, len);
}

}  // namespace sim
