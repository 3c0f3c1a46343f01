// An SD card in SPI mode, backed by a disk image (a CardStore) that a run never changes.
//
// Commands: CMD0 (CRC checked) puts it in the idle state and SPI mode; CMD8 (CRC checked)
// answers R7 with the voltage and the echo; CMD55 + ACMD41 leaves the card idle for
// `ready_after` of device time from the first ACMD41, then ready (a high-capacity card only if
// the host sets HCS); CMD58 gives the OCR with CCS for a high-capacity card once ready;
// CMD16 sets the block length (512 only); CMD9 sends the CSD (version 1 for a
// standard-capacity card, version 2 for a high-capacity one, with the image's size) as a data
// block; CMD17 reads one block: R1, `access_delay` of 0xFF, the start token 0xFE, 512 bytes and
// their CRC16, or the error token 0x08 (out of range) for an address past the end. Standard-capacity cards take byte addresses (a multiple of 512),
// high-capacity cards block numbers. Every answer follows `response_delay` bytes of 0xFF.
// A deselected card ignores everything and answers 0xFF; deselecting abandons an answer
// under way. The card loses its state when the device loses power.
//
// The bus: the card follows only SPI modes 0 and 3 (it samples on the rising edge, whatever the
// clock's idle level) and a clock of at most 400 kHz until its initialisation has ended (ACMD41
// answered ready; CMD0 starts it again), at most 25 MHz after it (the default-speed limit; the
// high-speed mode is not modelled). A selected word at any other clock or mode, or on a bus whose
// module is not master (nothing drives the clock), is not understood: the card takes none of
// its bits (a command under way is lost, which the host sees as no answer) and drives nothing the
// host can read, so the host reads 0xFF; the card's answer still to be sent waits. Each such word
// is noted in the device's misuse ledger. A deselected card ignores the clock altogether.
//
// A version-1 card (`version1`) calls CMD8 illegal and sends nothing after its R1; it is a
// standard-capacity card whatever `high_capacity` says. Bit errors (`BitFlips`) flip one bit of
// the data of chosen block reads, with the CRC16 of the true data (an error on the bus, which
// the host can see) or of the flipped data (an error inside the card, which it cannot).
#pragma once
#include <array>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "parts/card_store.h"
#include "parts/slot.h"

namespace sim {

// Block reads that come out with one bit flipped in their 512 data bytes. Reads are counted
// from 0, every CMD17 that sends a data block counting once.
struct BitFlips {
    std::vector<uint64_t> reads;  // these reads
    double rate = 0;              // and besides, each read with this probability
    uint64_t seed = 1;            // for the choice of reads (at `rate`) and of the bit
    bool crc_matches = false;     // the CRC16 sent is that of the flipped data
};

struct SdCardOptions {
    bool high_capacity = true;
    Cycle ready_after = from_ms(20);
    Cycle access_delay = from_us(100);
    unsigned response_delay = 1;  // bytes of 0xFF before every R1, 0..8
    bool version1 = false;        // an SD version-1 card: CMD8 is illegal, standard capacity

    // Faults on demand.
    bool never_ready = false;                       // ACMD41 answers idle for ever
    bool no_response = false;                       // selected or not, only 0xFF comes back
    std::optional<uint32_t> error_at_block;         // CMD17 of this block gets the error token 0x01
    bool busy_forever = false;                      // CMD17 is accepted but its data never comes
    std::optional<uint64_t> remove_after_bytes;     // taken out of the slot after this many selected bytes
    BitFlips flips;
};

class SdCard : public Card {
public:
    SdCard(Device& dev, std::shared_ptr<CardStore> store, SdCardOptions opts = {});
    SdCard(Device& dev, std::vector<uint8_t> image, SdCardOptions opts = {});
    // The options of a card of `kind` on `store` (its kind by its size, as real cards go, when
    // none is given), from `base`; nullopt and a message for a kind that cannot be that large.
    static std::optional<SdCardOptions> options_for(const CardStore& store, std::optional<CardKind> kind,
                                                    std::string* error, SdCardOptions base = {});
    // A card of `kind` (or of its size's) on the image of a file, mapped (CardStore::open);
    // nullptr and a message for a file that cannot be such a card.
    static std::shared_ptr<SdCard> from_file(Device& dev, const std::string& path, std::optional<CardKind> kind,
                                             std::string* error);

    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override;
    void clocking(const SpiClocking& how) override;

    // The fastest clock the card follows before and after its initialisation.
    static constexpr uint32_t kIdentificationMaxHz = 400'000;
    static constexpr uint32_t kTransferMaxHz = 25'000'000;

    const CardStore& store() const { return *store_; }
    uint64_t blocks() const { return store_->sectors(); }
    const SdCardOptions& options() const { return opts_; }
    CardKind kind() const { return high_capacity() ? CardKind::Sdhc : CardKind::Sdsc; }
    // Bit errors from now on (reads keep their count).
    void set_flips(BitFlips flips) {
        opts_.flips = std::move(flips);
        flip_state_ = opts_.flips.seed;
    }

    // Commands received, by index (ACMD41 counts under 41), and their total.
    uint64_t commands(unsigned index) const { return index < 64 ? cmd_count_[index] : 0; }
    uint64_t total_commands() const { return total_commands_; }
    uint64_t selected_bytes() const { return selected_bytes_; }
    uint64_t blocks_read() const { return blocks_read_; }
    // Block reads sent with a flipped bit.
    uint64_t flipped_reads() const { return flipped_reads_; }
    bool ready() const { return state_ == State::Ready; }

    // What taking the card out means; the slot sets it (the card calls it once, from inside an
    // exchange, so it must not destroy the card at once).
    void set_ejector(std::function<void()> fn) override { ejector_ = std::move(fn); }

    // The card-specific data register, as CMD9 sends it (CRC7 in its last byte).
    std::array<uint8_t, 16> csd() const;

    static uint16_t crc16(const uint8_t* p, size_t n);
    static uint8_t crc7(const uint8_t* p, size_t n);

private:
    enum class State { Off, Idle, Ready };
    void power_check();
    void command(const uint8_t* frame);
    void respond(std::initializer_list<uint8_t> bytes);
    void read_block(uint32_t arg);
    void send_csd();
    void send_block();
    bool high_capacity() const { return opts_.high_capacity && !opts_.version1; }
    // Whether the card follows the bus as it is clocked now, in its present state.
    bool follows_bus() const { return state_ == State::Ready ? fast_ok_ : slow_ok_; }
    void note_bus_misuse();

    Device& dev_;
    const std::shared_ptr<CardStore> store_;
    SdCardOptions opts_;
    State state_ = State::Off;
    bool app_cmd_ = false;
    std::optional<Cycle> init_started_;
    uint64_t power_epoch_ = 0;
    SpiClocking bus_;
    bool slow_ok_ = false, fast_ok_ = false;  // follows_bus() before and after initialisation

    std::array<uint8_t, 6> frame_{};
    unsigned frame_len_ = 0;
    // What the card has yet to send: at most an answer after its delay, or a data block with
    // its token and CRC.
    struct Outbox {
        std::array<uint8_t, 1 + 512 + 2> bytes;
        size_t pos = 0, len = 0;
        bool empty() const { return pos == len; }
        void clear() { pos = len = 0; }
        void push_back(uint8_t b) { bytes[len++] = b; }
        void append(const uint8_t* p, size_t n) {
            std::copy(p, p + n, bytes.begin() + len);
            len += n;
        }
        uint8_t take() { return bytes[pos++]; }
    } out_;
    // A block read waiting for its access time.
    std::optional<Cycle> data_at_;
    uint32_t data_block_ = 0;
    bool data_error_ = false;

    std::array<uint64_t, 64> cmd_count_{};
    uint64_t total_commands_ = 0;
    uint64_t selected_bytes_ = 0;
    uint64_t blocks_read_ = 0;
    uint64_t flipped_reads_ = 0;
    uint64_t flip_state_;  // the generator of the bit errors
    bool removed_ = false;
    std::function<void()> ejector_;
};

}  // namespace sim
