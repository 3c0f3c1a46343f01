#include "panel.h"

#include <algorithm>

#include "pic32/spi.h"

namespace sim {
namespace {

// Data bytes each command takes; -1: not a command of this controller.
constexpr std::array<int8_t, 256> kDataBytes = [] {
    std::array<int8_t, 256> n{};
    for (auto& v : n) v = -1;
    struct C {
        uint8_t cmd;
        int8_t bytes;
    };
    const C table[] = {
        {0x15, 2}, {0x5C, 0}, {0x5D, 0}, {0x75, 2}, {0x96, 5}, {0x9E, 0}, {0x9F, 0}, {0xA0, 1},
        {0xA1, 1}, {0xA2, 1}, {0xA4, 0}, {0xA5, 0}, {0xA6, 0}, {0xA7, 0}, {0xAB, 1}, {0xAE, 0},
        {0xAF, 0}, {0xB1, 1}, {0xB2, 3}, {0xB3, 1}, {0xB4, 3}, {0xB5, 1}, {0xB6, 1}, {0xB8, 63},
        {0xB9, 0}, {0xBB, 1}, {0xBE, 1}, {0xC1, 3}, {0xC7, 1}, {0xCA, 1}, {0xFD, 1},
    };
    for (auto c : table) n[c.cmd] = c.bytes;
    return n;
}();

uint8_t clip(uint8_t v) { return v > 127 ? 127 : v; }

// The commands that 0xFD 0xB0 makes inaccessible.
bool is_protected(uint8_t c) { return c == 0xA2 || c == 0xB1 || c == 0xB3 || c == 0xBB || c == 0xBE || c == 0xC1; }

// The data bytes of 0xFD.
constexpr uint8_t kUnlock = 0x12, kLock = 0x16, kGuard = 0xB0, kUnguard = 0xB1;

constexpr const char* kLockedNote = "command ignored while the panel is locked (0xFD 0x16)";

}  // namespace

Panel::Panel(Device& dev) : dev_(dev) {
    dev_.spi1().connect(this, kChipSelect);
    in_reset_ = !dev_.pin(kReset);
    fill_noise();
    dev_.add_pin_listener(kReset, [this](Pin, bool level) {
        in_reset_ = !level;
        if (in_reset_) {
            registers_to_defaults();
            announce();
        }
    });
    dev_.add_power_listener([this](bool on) {
        powered_ = on;
        registers_to_defaults();
        if (on) fill_noise();
        announce();
    });
}

void Panel::fill_noise() {
    uint32_t s = 0x9E3779B9u;
    for (auto& px : ram_) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        px = uint16_t(s);
    }
    changed();
}

// What the reset input restores: display off, default re-map and window, no command pending.
// The memory keeps its content.
void Panel::registers_to_defaults() {
    on_ = false;
    mode_ = 0xA6;
    remap_ = 0x40;
    startline_ = offset_ = 0;
    locked_ = false;
    guarded_ = true;
    col_start_ = row_start_ = 0;
    col_end_ = row_end_ = 127;
    col_ = row_ = 0;
    writing_ = false;
    parts_ = 0;
    need_ = nargs_ = 0;
    changed();
}

void Panel::clocking(const SpiClocking& how) {
    bus_ = how;
    if (!how.master)
        link_ = Link::NoClock;
    else if ((how.mode != 0 && how.mode != 3) || how.sck_hz > kMaxClockHz)
        link_ = Link::LateBits;
    else
        link_ = how.mode == 0 ? Link::Right : Link::Mode3;
}

// Why the word just clocked is not taken as sent; mode 3 is a reading in doubt, not a misuse.
void Panel::note_bus_misuse() const {
    if (link_ == Link::Mode3) {
        dev_.note_doubt("panel", "word in SPI mode 3, taken (mode 0 only under another reading)");
        return;
    }
    const char* what = link_ == Link::NoClock ? "word clocked by a module that is not master (no clock on the bus)"
                       : (bus_.mode != 0 && bus_.mode != 3) ? "word in SPI mode 1 or 2 (the panel takes modes 0 and 3)"
                                                            : "word clocked above 20 MHz";
    dev_.note_misuse("panel", what);
}

uint32_t Panel::exchange(uint32_t mosi, unsigned bits, bool selected) {
    if (!selected || !powered_) return 0;
    if (link_ != Link::Right) {
        note_bus_misuse();
        if (link_ == Link::NoClock) return 0;
        if (link_ == Link::LateBits) mosi >>= 1;  // each bit sampled one late, the line's resting low first
    }
    bool cmd = !dev_.pin(kDataCommand);
    if (bits == 16 && writing_ && !cmd && !parts_ && !need_ && !in_reset_ && link_ == Link::Right &&
        bytes_per_pixel() == 2) {
        bytes_ += 2;  // a whole pixel, high byte first
        if (logging_) {
            log_.push_back({dev_.now(), uint8_t(mosi >> 8), false});
            log_.push_back({dev_.now(), uint8_t(mosi), false});
        }
        pixel(uint16_t(mosi));
        return 0;
    }
    for (int shift = int(bits) - 8; shift >= 0; shift -= 8) {
        uint8_t b = uint8_t(mosi >> shift);
        bytes_++;
        if (logging_) log_.push_back({dev_.now(), b, cmd});
        if (in_reset_)
            stray_++;
        else
            take(b, cmd);
    }
    return 0;
}

void Panel::take(uint8_t b, bool is_command) {
    if (is_command)
        command(b);
    else
        data(b);
}

void Panel::command(uint8_t c) {
    if (pixels_pending_) announce();  // the pixels before it are one finished drawing step
    commands_++;
    if (need_ > 0) truncated_++;
    need_ = nargs_ = 0;
    writing_ = false;
    parts_ = 0;
    cmd_ = 0;
    int n = kDataBytes[c];
    if (n < 0) {
        unknown_++;
        return;
    }
    if (locked_ && c != 0xFD) {
        dev_.note_misuse("panel", kLockedNote);
        return;
    }
    if (guarded_ && is_protected(c)) {
        dev_.note_misuse("panel", "protected command ignored (0xFD 0xB1 not sent)");
        return;
    }
    cmd_ = c;
    need_ = unsigned(n);
    if (need_ == 0) apply();
}

void Panel::data(uint8_t b) {
    if (need_ > 0) {
        args_[nargs_++] = b;
        if (--need_ == 0) apply();
    } else if (writing_) {
        if (parts_ + 1 < bytes_per_pixel()) {
            part_[parts_++] = b;
        } else if (parts_ == 1) {  // 65k: C4..C0 B5..B3, then B2..B0 A4..A0
            parts_ = 0;
            pixel(uint16_t(part_[0] << 8 | b));
        } else {  // 262k: C, B and A in bits 5:0 of their bytes, shown in 5-6-5
            parts_ = 0;
            pixel(uint16_t((part_[0] & 0x3E) << 10 | (part_[1] & 0x3F) << 5 | (b & 0x3F) >> 1));
        }
    } else {
        stray_++;
    }
}

// A command with all its data bytes.
void Panel::apply() {
    switch (cmd_) {
        case 0x15:
            col_start_ = clip(args_[0]);
            col_end_ = std::max(col_start_, clip(args_[1]));
            col_ = col_start_;
            row_ = row_start_;
            break;
        case 0x75:
            row_start_ = clip(args_[0]);
            row_end_ = std::max(row_start_, clip(args_[1]));
            col_ = col_start_;
            row_ = row_start_;
            break;
        case 0x5C: writing_ = true; break;
        case 0xA0:
            remap_ = args_[0];
            if ((remap_ >> 6) == 0)
                dev_.note_doubt("panel", "colour depth 00 taken as 65k colours (256 under another reading)");
            if ((remap_ >> 6) == 3)
                dev_.note_doubt("panel", "colour depth 11 (a 16-bit interface format) taken as 262k on the serial link");
            changed();
            announce();
            break;
        case 0xA1:
        case 0xA2:
            (cmd_ == 0xA1 ? startline_ : offset_) = args_[0] & 127;
            changed();
            announce();
            break;
        case 0xFD:
            if (args_[0] == kUnlock) locked_ = false;
            if (locked_) {
                dev_.note_misuse("panel", kLockedNote);
                break;
            }
            if (args_[0] == kLock) locked_ = true;
            if (args_[0] == kGuard) guarded_ = true;
            if (args_[0] == kUnguard) guarded_ = false;
            break;
        case 0xA4:
        case 0xA5:
        case 0xA6:
        case 0xA7:
            mode_ = cmd_;
            changed();
            announce();
            break;
        case 0xAE:
            on_ = false;
            changed();
            announce();
            break;
        case 0xAF:
            on_ = true;
            changed();
            announce();
            break;
        default: break;  // settings without a visible effect here
    }
}

void Panel::pixel(uint16_t v) {
    uint16_t& cell = ram_[size_t(col_) * 128 + row_];
    bool differs = cell != v;
    cell = v;
    pixels_++;
    if (on_) {
        version_++;
        // A pixel drawn again with the colour it has changes no row: a screen redrawn as it was
        // (the prompt, on every pass) costs the picture and the text reader nothing.
        if (differs) {
            size_t y = (remap_ & 0x02) ? col_ : 127 - col_;
            shown_rows_.set(y);
            reader_rows_.set(y);
        }
        pixels_pending_ = true;
        last_pixel_at_ = dev_.now();
    }
    bool filled = false;  // the last pixel of the window: the address wraps to its start
    if (remap_ & 0x01) {  // vertical increment: along the row address first
        if (++row_ > row_end_) {
            row_ = row_start_;
            if (++col_ > col_end_) col_ = col_start_, filled = true;
        }
    } else {
        if (++col_ > col_end_) {
            col_ = col_start_;
            if (++row_ > row_end_) row_ = row_start_, filled = true;
        }
    }
    if (filled && pixels_pending_) announce();
}

// Only the rows written since the last call are computed again.
const Picture& Panel::picture() const {
    if (shown_rows_.none()) return shown_;
    if (!on_ || !powered_ || mode_ == 0xA4) {
        shown_.fill(0);
        shown_rows_.reset();
        return shown_;
    }
    if (mode_ == 0xA5) {
        shown_.fill(0xFFFF);
        shown_rows_.reset();
        return shown_;
    }
    bool swap_rb = !(remap_ & 0x04);
    for (int y = 0; y < 128; y++) {
        if (!shown_rows_[size_t(y)]) continue;
        int col = (remap_ & 0x02) ? y : 127 - y;
        for (int x = 0; x < 128; x++) {
            int line = (remap_ & 0x10) ? x : 127 - x;  // in the COM scan order
            int row = (line + startline_ - offset_) & 127;
            uint16_t v = ram_[size_t(col) * 128 + row];
            if (swap_rb) v = uint16_t((v & 0x07E0) | (v >> 11) | (v << 11));
            if (mode_ == 0xA7) v = uint16_t(~v);
            shown_[size_t(y) * 128 + x] = v;
        }
    }
    shown_rows_.reset();
    return shown_;
}

}  // namespace sim
