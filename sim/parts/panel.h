// The SSD1351 panel on SPI1: chip select RC1, data/command select RC0 (low: command), reset
// input RA10 (low: reset). It takes the command set with each command's data-byte count, keeps
// its 128x128 RGB565 memory and shows it as the hand-held's screen.
//
// Orientation: the board mounts the panel so that with re-map 0xA0 / 0x37 the controller's row
// address (0x75) is the screen's x and its column address (0x15) the screen's y; a window then
// fills along x first (vertical address increment), then down. Relative to 0x37, bit 0 of the
// re-map selects the fill order (clear: along y first), bit 1 mirrors y, bit 4 mirrors x and
// bit 2 swaps the red and blue fields of what is shown.
//
// Stricter than the chip where the chip is unspecified:
// - window bounds above 127 are clipped to 127, an end below its start is taken as the start;
// - unknown command bytes, data bytes with no command to take them, bytes sent while the reset
//   input is low and commands cut short by the next command are counted, never acted on;
// - after power-up the memory holds a fixed noise pattern, so a screen nobody blanked shows.
//
// Not modelled: the command lock (0xFD is taken, its effect not), start line and display offset
// (0xA1, 0xA2: stored, not applied), COM split, multiplex ratio, contrast, grey scale, clocks,
// voltages and other analogue settings, scrolling (0x96/0x9E/0x9F are taken and ignored), read
// RAM (0x5D; the link is write-only), the 262k-colour depths (every depth is taken as 65k), the
// interface timing, and any delay between a byte and its effect.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

#include "device.h"

namespace sim {

// A screen picture: RGB565, index y * 128 + x, (0, 0) at the top left.
using Picture = std::array<uint16_t, 128 * 128>;

class Panel : public SpiTarget {
public:
    explicit Panel(Device& dev);
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    static constexpr Pin kChipSelect{PC, 1};
    static constexpr Pin kDataCommand{PC, 0};
    static constexpr Pin kReset{PA, 10};

    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override;

    // What the panel shows now: black while off, the memory through the re-map while on.
    const Picture& picture() const;
    bool display_on() const { return on_; }
    bool in_reset() const { return in_reset_; }
    // Changes whenever the picture may have changed.
    uint64_t frame_version() const { return version_; }

    // The rows of the picture (screen y) that may have changed since the last call, then none.
    using Rows = std::bitset<128>;
    Rows take_changed_rows() {
        Rows r = reader_rows_;
        reader_rows_.reset();
        return r;
    }
    // Called whenever a drawing step has ended with the picture changed: the last pixel of the
    // window (a glyph, a fill), a command byte after pixels that did not fill it, or a command,
    // reset or power change that alters what is shown.
    // Pixels still being written when something stops looking are not announced: whoever looks
    // then compares frame_version() itself.
    void set_change_listener(std::function<void()> fn) { on_change_ = std::move(fn); }
    // A drawing step is under way (pixels written since the last announcement), and when its
    // latest pixel came.
    bool drawing() const { return pixels_pending_; }
    Cycle last_pixel_at() const { return last_pixel_at_; }

    uint64_t bytes_received() const { return bytes_; }
    uint64_t commands_received() const { return commands_; }
    uint64_t unknown_commands() const { return unknown_; }
    uint64_t stray_bytes() const { return stray_; }
    uint64_t truncated_commands() const { return truncated_; }
    uint64_t pixels_written() const { return pixels_; }
    uint8_t remap() const { return remap_; }

    // Every byte taken while selected, with its time and D/C level (on request, for tests).
    struct Byte {
        Cycle at;
        uint8_t value;
        bool command;
    };
    void log_bytes(bool on) { logging_ = on; }
    const std::vector<Byte>& byte_log() const { return log_; }
    void clear_byte_log() { log_.clear(); }

private:
    void take(uint8_t b, bool command);
    void command(uint8_t c);
    void data(uint8_t b);
    void apply();
    void pixel(uint16_t v);
    void registers_to_defaults();
    void fill_noise();
    // The whole picture may have changed (display on or off, mode, re-map, power, noise).
    void changed() {
        version_++;
        shown_rows_.set();
        reader_rows_.set();
    }
    void announce() {
        pixels_pending_ = false;
        if (on_change_) on_change_();
    }

    Device& dev_;
    // Memory by controller address: ram_[column * 128 + row].
    std::array<uint16_t, 128 * 128> ram_{};
    bool powered_ = true;
    bool in_reset_ = false;
    bool on_ = false;
    uint8_t mode_ = 0xA6;  // A4 all off, A5 all on, A6 normal, A7 inverse
    uint8_t remap_ = 0x40;
    uint8_t startline_ = 0, offset_ = 0;
    uint8_t col_start_ = 0, col_end_ = 127, row_start_ = 0, row_end_ = 127;
    uint8_t col_ = 0, row_ = 0;
    bool writing_ = false;  // after 0x5C, data bytes are pixels
    bool high_pending_ = false;
    uint8_t high_ = 0;
    uint8_t cmd_ = 0;
    unsigned need_ = 0;  // data bytes the current command still takes
    std::array<uint8_t, 63> args_{};
    unsigned nargs_ = 0;

    uint64_t bytes_ = 0, commands_ = 0, unknown_ = 0, stray_ = 0, truncated_ = 0, pixels_ = 0;
    uint64_t version_ = 1;
    bool logging_ = false;
    std::vector<Byte> log_;

    mutable Picture shown_{};
    mutable Rows shown_rows_;  // rows of shown_ to compute again
    Rows reader_rows_;         // rows changed since take_changed_rows()
    bool pixels_pending_ = false;
    Cycle last_pixel_at_ = 0;
    std::function<void()> on_change_;
};

}  // namespace sim
