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
// Command lock (0xFD): 0x16 locks the interface, after which every command but 0xFD 0x12 (unlock)
// is ignored; 0xB0 makes the protected commands (0xA2, 0xB1, 0xB3, 0xBB, 0xBE, 0xC1) inaccessible
// and 0xB1 accessible again. After a reset the interface is unlocked and the protected commands
// are inaccessible (0xB0), as the controller's command table is recalled; the firmware sends
// 0xFD 0x12 and 0xFD 0xB1 before anything else, so it works under any reading of the reset state.
// A refused command is noted in the device's misuse ledger; its data bytes are stray.
//
// Display start line (0xA1) and offset (0xA2) rotate the panel's lines (the screen's x): screen
// line p, counted in the COM scan order that bit 4 of the re-map sets, shows RAM row
// (p + start line - offset) mod 128. The reference does not say how they combine with the scan
// direction; this is the reading that leaves today's firmware (both 0) as it is.
//
// Colour depth (bits 7:6 of the re-map): 01 is 65k colours, two bytes a pixel (C4..C0 B5..B3,
// B2..B0 A4..A0); 10 is 262k colours, three bytes a pixel with the 6-bit C, B and A fields in bits
// 5:0 of each (shown, as every pixel is, in 5-6-5). Sources disagree on 00: it is taken as 65k
// colours, the reading under which the firmware's 0x37 works, and each 0xA0 with depth 00 is
// counted among the readings in doubt (another reading makes it 256 colours, one byte a pixel). 11 is a format of
// the 16-bit parallel interface; on the serial link it is taken as 10 and noted.
//
// The serial link: the controller samples its data on the clock's rising edge, so SPI modes 0
// and 3 work, at up to 20 MHz (a 50 ns clock cycle, the SSD1351's 4-wire serial timing as
// recalled; the reference gives no figure). The reference gives mode 0 alone, unsure: a word in
// mode 3 is taken and counted as a reading in doubt (the firmware uses mode 0). A word in mode 1 or 2 or above that rate is sampled
// one bit late (each bit where the host is already putting out the next, the first after the
// data line's resting low), so the panel takes the word shifted right by one bit; a bus whose
// module is not master has no clock, and the panel takes nothing. Each such word is noted.
//
// Stricter than the chip where the chip is unspecified:
// - window bounds above 127 are clipped to 127, an end below its start is taken as the start;
// - unknown command bytes, data bytes with no command to take them, bytes sent while the reset
//   input is low and commands cut short by the next command are counted, never acted on;
// - after power-up the memory holds a fixed noise pattern, so a screen nobody blanked shows.
//
// Not modelled: COM split, multiplex ratio, contrast, grey scale, clocks, voltages and other
// analogue settings, scrolling (0x96/0x9E/0x9F are taken and ignored), read RAM (0x5D; the link
// is write-only), the 256-colour depth, and any delay between a byte and its effect.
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
    void clocking(const SpiClocking& how) override;
    // The fastest serial clock the controller takes.
    static constexpr uint32_t kMaxClockHz = 20'000'000;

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
    bool locked() const { return locked_; }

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
    unsigned bytes_per_pixel() const { return (remap_ & 0x80) ? 3 : 2; }
    void note_bus_misuse() const;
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
    bool locked_ = false;   // 0xFD 0x16: nothing but the unlock is taken
    bool guarded_ = true;   // 0xFD 0xB0: the protected commands are not taken
    std::array<uint8_t, 2> part_{};  // the bytes of a pixel that has yet to be completed
    unsigned parts_ = 0;
    SpiClocking bus_;
    // How the controller takes the link as it is clocked now: as sent, as sent but in mode 3
    // (noted), each bit one late, or not at all.
    enum class Link { Right, Mode3, LateBits, NoClock };
    Link link_ = Link::NoClock;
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
