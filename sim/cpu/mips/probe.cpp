// The mips backend as the device's state probe for the idle fast-forward (sim/accel): it
// compares the CPU's registers and RAM between two reads of a poll loop, and it tells a pure
// poll loop from its code.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "backend.h"
#include "decoder.h"
#include "emulator.h"

namespace sim {

#if !PLOVER_UNICORN_FASTPATH
// Without the fast path nothing watches the emulator's store path.
bool mips::RamWatch::available() { return false; }
void mips::RamWatch::start() {}
#endif

namespace {

using mips::Insn;

// One iteration of a poll loop that starts at `head`, as the code shows it: the instructions
// from the head on, through branches that leave the loop when taken, up to the delay slot of
// the branch back to the head. `starts` gets the start of each translated block on the way
// (every branch and its delay slot end one).
struct PollLoop {
    std::vector<Insn> insns;
    std::vector<uint32_t> starts;
    std::vector<std::pair<unsigned, int32_t>> stores;  // (base register, offset)
    uint32_t end = 0;  // just past the last instruction looked at
};

// Whether the loop at `head` is pure: one load; otherwise plain arithmetic, branches and
// stores; nothing that traps or touches HI/LO or CP0; no register read before the iteration
// itself sets it unless the iteration never sets it. Each iteration then computes the same
// registers from the same loaded value and its loop-invariant inputs, and takes the same way.
// Stores need a base register the loop never sets, and the caller checks that they all go to
// the register page, where the device sees them (and keeps a poll only for watchdog clears).
template <class Code>
bool pure_poll_loop(Code code, uint32_t head, PollLoop& loop) {
    constexpr unsigned kMaxInsns = 24;
    loop = PollLoop{};
    loop.starts.push_back(head);
    uint32_t pc = head, written = 0;
    unsigned loads = 0;
    bool closed = false;
    auto add = [&](const Insn& in) {
        if (in.kind == Insn::Load) loads++;
        if (in.kind == Insn::Store) loop.stores.emplace_back(in.base, in.offset);
        if (in.write) written |= 1u << in.write;
        loop.insns.push_back(in);
    };
    while (!closed) {
        uint32_t w, slot;
        if (loop.insns.size() + 2 > kMaxInsns || !code(pc, w)) return false;
        loop.end = pc + 8;  // an instruction and, for a branch, its delay slot
        Insn in = mips::decode(w, pc);
        if (in.kind == Insn::Other) return false;
        if (in.kind != Insn::Branch) {
            add(in);
            pc += 4;
            continue;
        }
        if (!code(pc + 4, slot)) return false;
        Insn ds = mips::decode(slot, pc + 4);
        if (ds.kind != Insn::Alu && ds.kind != Insn::Store) return false;
        add(in);
        add(ds);
        if (in.target == head) {
            closed = true;  // taken (always, or while it stays in the loop): the next iteration
        } else {
            if (in.always) return false;
            pc += 8;  // not taken stays in the loop
            loop.starts.push_back(pc);
        }
    }
    if (loads != 1) return false;
    for (auto [base, off] : loop.stores)
        if (base == 0 || (written >> base) & 1) return false;
    uint32_t defined = 0;
    for (const Insn& in : loop.insns) {
        if (in.reads & written & ~defined) return false;  // carried over from the last iteration
        if (in.write) defined |= 1u << in.write;
    }
    return true;
}

}  // namespace

void MipsBackend::forget_pure_blocks() {
    pure_blocks_.clear();
    pure_key_ = kNoBlock;
    pure_ = nullptr;
}

// What was seen of the code at physical addresses [begin, end) is void.
void MipsBackend::forget_pure_blocks(uint32_t begin, uint32_t end) {
    for (auto it = pure_blocks_.begin(); it != pure_blocks_.end();) {
        uint32_t from = phys(it->first), to = from + (it->second.end - it->first);
        if (from < end && begin < to)
            it = pure_blocks_.erase(it);
        else
            ++it;
    }
    pure_key_ = kNoBlock;
    pure_ = nullptr;
}

// Inside a register access the emulator has every general-purpose register up to date. The
// PC is the same at every iteration of a loop at the same access, so it is left out.
void MipsBackend::read_state_regs(std::array<uint32_t, 34>& r) const {
    static int ids[] = {
        UC_MIPS_REG_1,  UC_MIPS_REG_2,  UC_MIPS_REG_3,  UC_MIPS_REG_4,  UC_MIPS_REG_5,  UC_MIPS_REG_6,
        UC_MIPS_REG_7,  UC_MIPS_REG_8,  UC_MIPS_REG_9,  UC_MIPS_REG_10, UC_MIPS_REG_11, UC_MIPS_REG_12,
        UC_MIPS_REG_13, UC_MIPS_REG_14, UC_MIPS_REG_15, UC_MIPS_REG_16, UC_MIPS_REG_17, UC_MIPS_REG_18,
        UC_MIPS_REG_19, UC_MIPS_REG_20, UC_MIPS_REG_21, UC_MIPS_REG_22, UC_MIPS_REG_23, UC_MIPS_REG_24,
        UC_MIPS_REG_25, UC_MIPS_REG_26, UC_MIPS_REG_27, UC_MIPS_REG_28, UC_MIPS_REG_29, UC_MIPS_REG_30,
        UC_MIPS_REG_31, UC_MIPS_REG_HI, UC_MIPS_REG_LO, UC_MIPS_REG_CP0_STATUS,
    };
    static_assert(sizeof ids / sizeof ids[0] == 34);
    void* out[34];
    for (size_t i = 0; i < r.size(); i++) {
        r[i] = 0;
        out[i] = &r[i];
    }
    uc_reg_read_batch(uc_, ids, out, 34);
}

// With the RAM watch, only the pages stored to in between are compared (with their copies
// from before the first store); without it, the whole of RAM.
void MipsBackend::note_state() {
    read_state_regs(noted_regs_);
    if (watch_.usable && watch_.cpu)
        watch_.start();
    else
        std::memcpy(noted_ram_.data(), dev_.bus().ram.data(), kRamSize);
}

bool MipsBackend::same_state() const {
    std::array<uint32_t, 34> r;
    read_state_regs(r);
    const uint8_t* ram = dev_.bus().ram.data();
    if (!watch_.usable || !watch_.cpu) return r == noted_regs_ && std::memcmp(noted_ram_.data(), ram, kRamSize) == 0;
    if (!watch_.watching || watch_.spoiled || r != noted_regs_) return false;
    for (uint32_t page = 0; page < kRamSize / mips::RamWatch::kPage; page++) {
        uint32_t at = page * mips::RamWatch::kPage;
        if ((watch_.pages >> page & 1) && std::memcmp(noted_ram_.data() + at, ram + at, mips::RamWatch::kPage) != 0)
            return false;
    }
    return true;
}

// The register read under way comes from the current block. In its second consecutive run
// at least (so that the last read was its own, one iteration ago), a pure poll loop.
bool MipsBackend::pure_poll(Cycle period, uint32_t kicks) const {
    if (last_block_ != pure_key_) {
        pure_key_ = last_block_;
        auto it = pure_blocks_.find(pure_key_);
        if (it == pure_blocks_.end()) {
            PureBlock b;
            PollLoop loop;
            b.pure = pure_poll_loop([&](uint32_t a, uint32_t& w) { return code_word(a, w); }, last_block_, loop) &&
                     loop.starts.size() < recent_.size();
            b.period = loop.insns.size() * costs_.instruction + (1 + loop.stores.size()) * costs_.sfr_access;
            b.starts = loop.starts;
            b.stores = loop.stores;
            b.end = std::max(loop.end, last_block_ + 4);
            it = pure_blocks_.emplace(pure_key_, std::move(b)).first;
        }
        pure_ = &it->second;
    }
    if (!pure_->pure || period != pure_->period || recent(1) == kNoBlock) return false;
    // Either the blocks that ran before this one are the loop's, in order (the last register
    // read was this loop's own, one iteration ago), or the loop stores nothing and the time
    // since the last read, with no watchdog clear, is what its iterations take anyway.
    size_t k = pure_->starts.size();
    bool again = true;
    for (size_t i = 0; i < k && again; i++) again = recent(k - i) == pure_->starts[i];
    if (!again && !(pure_->stores.empty() && kicks == 0)) return false;
    for (auto [base, off] : pure_->stores) {
        uint32_t a = phys(gpr(base) + uint32_t(off));
        if (a < kSfrBase || a >= kSfrBase + kSfrSize) return false;
    }
    return true;
}

// The state probe watches RAM through the emulator's store path only if a store from the
// stub is seen there, in the page it went to.
void MipsBackend::check_ram_watch() {
    Bus& bus = dev_.bus();
    watch_.ram = bus.ram.data();
    watch_.saved = noted_ram_.data();
    if (!mips::RamWatch::available()) return;
    constexpr uint32_t kAt = 0x1230;
    uint32_t t0 = 0x5AA5C33C, t1 = kKseg0 | kAt, old;
    std::memcpy(&old, bus.ram.data() + kAt, 4);
    mips::check(uc_reg_write(uc_, UC_MIPS_REG_8, &t0), "t0");
    mips::check(uc_reg_write(uc_, UC_MIPS_REG_9, &t1), "t1");
    watch_.watching = true;  // the stub's TLB entries are new: they start clean
    watch_.pages = 0;
    run_stub(mips::kStubStore, 1);
    uint32_t stored;
    std::memcpy(&stored, bus.ram.data() + kAt, 4);
    uint32_t saved;
    std::memcpy(&saved, noted_ram_.data() + kAt, 4);
    // (The emulator drops the code at the stop address as a run starts: not a store.)
    watch_.usable = watch_.cpu && stored == t0 && saved == old && watch_.pages == 1u << (kAt / mips::RamWatch::kPage);
    watch_.watching = false;
    std::memcpy(bus.ram.data() + kAt, &old, 4);
    mips::check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
}

}  // namespace sim
