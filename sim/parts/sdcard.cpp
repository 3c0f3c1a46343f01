#include "sdcard.h"


namespace sim {
namespace {

constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_CRC = 0x08;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_ADDRESS = 0x20;
constexpr uint8_t R1_PARAMETER = 0x40;
constexpr uint8_t TOKEN_START = 0xFE;
constexpr uint8_t TOKEN_ERROR = 0x01;
constexpr uint8_t TOKEN_OUT_OF_RANGE = 0x08;

}  // namespace

namespace {
// CRC16-CCITT (polynomial 0x1021) of each byte value, for the byte-at-a-time form.
constexpr std::array<uint16_t, 256> kCrc16 = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; v++) {
        uint16_t crc = uint16_t(v << 8);
        for (int b = 0; b < 8; b++) crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        t[v] = crc;
    }
    return t;
}();
}  // namespace

uint16_t SdCard::crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) crc = uint16_t(crc << 8) ^ kCrc16[(crc >> 8) ^ p[i]];
    return crc;
}

uint8_t SdCard::crc7(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++)
        for (int b = 7; b >= 0; b--) {
            bool in = ((p[i] >> b) & 1) ^ ((crc >> 6) & 1);
            crc = uint8_t((crc << 1) & 0x7F);
            if (in) crc ^= 0x09;
        }
    return crc;
}

SdCard::SdCard(Device& dev, std::shared_ptr<CardStore> store, SdCardOptions opts)
    : dev_(dev),
      store_(std::move(store)),
      opts_(opts),
      power_epoch_(dev.resets(ResetCause::PowerCut)),
      flip_state_(opts.flips.seed) {
    if (opts_.response_delay > 8) opts_.response_delay = 8;
}

SdCard::SdCard(Device& dev, std::vector<uint8_t> image, SdCardOptions opts)
    : SdCard(dev, std::make_shared<CardStore>(std::move(image)), opts) {}

std::optional<SdCardOptions> SdCard::options_for(const CardStore& store, std::optional<CardKind> kind,
                                                 std::string* error, SdCardOptions base) {
    CardKind k = kind ? *kind : card_kind_by_size(store.sectors());
    std::string why = card_kind_refusal(k, store.sectors());
    if (!why.empty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    base.high_capacity = k == CardKind::Sdhc;
    return base;
}

std::shared_ptr<SdCard> SdCard::from_file(Device& dev, const std::string& path, std::optional<CardKind> kind,
                                          std::string* error) {
    std::shared_ptr<CardStore> store = CardStore::open(path, error);
    if (!store) return nullptr;
    std::string why;
    auto opts = options_for(*store, kind, &why);
    if (!opts) {
        if (error) *error = "card image " + path + ": " + why;
        return nullptr;
    }
    return std::make_shared<SdCard>(dev, std::move(store), *opts);
}

// A power cut takes the card's supply too: it comes back powered up but not yet in SPI mode.
void SdCard::power_check() {
    uint64_t epoch = dev_.resets(ResetCause::PowerCut);
    if (epoch == power_epoch_) return;
    power_epoch_ = epoch;
    state_ = State::Off;
    app_cmd_ = false;
    init_started_.reset();
    frame_len_ = 0;
    out_.clear();
    data_at_.reset();
}

void SdCard::clocking(const SpiClocking& how) {
    bus_ = how;
    bool edges_ok = how.master && (how.mode == 0 || how.mode == 3);
    slow_ok_ = edges_ok && how.sck_hz <= kIdentificationMaxHz;
    fast_ok_ = edges_ok && how.sck_hz <= kTransferMaxHz;
}

// Why the word just clocked was not understood, in the device's ledger.
void SdCard::note_bus_misuse() {
    const char* what;
    if (!bus_.master)
        what = "word clocked by a module that is not master (no clock on the bus)";
    else if (bus_.mode != 0 && bus_.mode != 3)
        what = "word in SPI mode 1 or 2 (the card takes modes 0 and 3)";
    else if (state_ == State::Ready)
        what = "word clocked above 25 MHz";
    else
        what = "word clocked above 400 kHz before the card's initialisation ended";
    dev_.note_misuse("card", what);
}

uint32_t SdCard::exchange(uint32_t mosi, unsigned bits, bool selected) {
    // The common byte: a selected, powered card sends what it has yet to send while the host
    // clocks 0xFF, which starts no command.
    if (selected && bits == 8 && !out_.empty() && frame_len_ == 0 && (mosi & 0xC0) != 0x40 && follows_bus() &&
        !removed_ && !opts_.no_response && !opts_.remove_after_bytes &&
        dev_.resets(ResetCause::PowerCut) == power_epoch_ && dev_.powered()) {
        selected_bytes_++;
        return out_.take();
    }
    uint32_t ones = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    power_check();
    if (removed_ || opts_.no_response || !dev_.powered()) return ones;
    if (!selected) {
        frame_len_ = 0;
        out_.clear();
        data_at_.reset();
        return ones;
    }
    if (bits != 8) return ones;  // the card speaks bytes only
    if (!follows_bus()) {
        note_bus_misuse();
        frame_len_ = 0;
        return ones;
    }

    uint8_t miso = 0xFF;
    if (out_.empty() && data_at_ && dev_.now() >= *data_at_) {
        data_at_.reset();
        out_.clear();
        if (data_error_)
            out_.push_back(data_block_ >= blocks() ? TOKEN_OUT_OF_RANGE : TOKEN_ERROR);
        else
            send_block();
    }
    if (!out_.empty()) miso = out_.take();

    uint8_t in = uint8_t(mosi);
    if (frame_len_ == 0 ? (in & 0xC0) == 0x40 : true) {
        frame_[frame_len_++] = in;
        if (frame_len_ == 6) {
            frame_len_ = 0;
            command(frame_.data());
        }
    }

    selected_bytes_++;
    if (opts_.remove_after_bytes && selected_bytes_ >= *opts_.remove_after_bytes) {
        removed_ = true;
        out_.clear();
        data_at_.reset();
        if (ejector_) ejector_();
    }
    return miso;
}

namespace {
// splitmix64: the bit errors of a run depend on its seed alone.
uint64_t next_random(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

// The start token, the block and its CRC16, with a bit flipped in the data when this read is
// one of those chosen.
void SdCard::send_block() {
    const BitFlips& f = opts_.flips;
    uint64_t read = blocks_read_++;
    bool flip = std::find(f.reads.begin(), f.reads.end(), read) != f.reads.end();
    if (f.rate > 0 && double(next_random(&flip_state_) >> 11) * 0x1p-53 < f.rate) flip = true;
    const uint8_t* p = store_->sector(data_block_);
    uint16_t crc = crc16(p, 512);
    out_.push_back(TOKEN_START);
    out_.append(p, 512);
    if (flip) {
        uint32_t bit = uint32_t(next_random(&flip_state_) % (512 * 8));
        uint8_t* data = out_.bytes.data() + out_.len - 512;
        data[bit / 8] ^= uint8_t(1u << (bit % 8));
        if (f.crc_matches) crc = crc16(data, 512);
        flipped_reads_++;
    }
    out_.push_back(uint8_t(crc >> 8));
    out_.push_back(uint8_t(crc));
}

void SdCard::respond(std::initializer_list<uint8_t> bytes) {
    out_.clear();
    data_at_.reset();
    for (unsigned i = 0; i < opts_.response_delay; i++) out_.push_back(0xFF);
    out_.append(bytes.begin(), bytes.size());
}

void SdCard::command(const uint8_t* frame) {
    unsigned cmd = frame[0] & 0x3F;
    uint32_t arg = uint32_t(frame[1]) << 24 | uint32_t(frame[2]) << 16 | uint32_t(frame[3]) << 8 | frame[4];
    cmd_count_[cmd]++;
    total_commands_++;
    bool acmd = app_cmd_;
    app_cmd_ = false;
    bool crc_ok = (crc7(frame, 5) << 1 | 1) == frame[5];

    if (state_ == State::Off) {  // still in SD bus mode: only a correct CMD0 is heard
        if (cmd == 0 && crc_ok) {
            state_ = State::Idle;
            respond({R1_IDLE});
        }
        return;
    }
    uint8_t r1 = state_ == State::Idle ? R1_IDLE : 0;
    if ((cmd == 0 || cmd == 8) && !crc_ok) return respond({uint8_t(r1 | R1_CRC)});
    bool idle_ok = cmd == 0 || cmd == 8 || cmd == 55 || cmd == 41 || cmd == 58 || cmd == 59;
    if (state_ == State::Idle && !idle_ok) return respond({uint8_t(r1 | R1_ILLEGAL)});

    switch (cmd) {
        case 0:
            state_ = State::Idle;
            init_started_.reset();
            return respond({R1_IDLE});
        case 8: {
            if (opts_.version1) return respond({uint8_t(r1 | R1_ILLEGAL)});
            uint8_t voltage = ((arg >> 8) & 0xF) == 1 ? 1 : 0;
            return respond({r1, 0x00, 0x00, voltage, uint8_t(arg)});
        }
        case 55:
            app_cmd_ = true;
            return respond({r1});
        case 41: {
            if (!acmd) return respond({uint8_t(r1 | R1_ILLEGAL)});
            if (!init_started_) init_started_ = dev_.now();
            bool hcs = arg & 0x40000000u;
            if (state_ == State::Idle && !opts_.never_ready && dev_.now() - *init_started_ >= opts_.ready_after &&
                (hcs || !high_capacity()))
                state_ = State::Ready;
            return respond({uint8_t(state_ == State::Idle ? R1_IDLE : 0)});
        }
        case 58: {
            uint32_t ocr = 0x00FF8000u;
            if (state_ == State::Ready) ocr |= 0x80000000u | (high_capacity() ? 0x40000000u : 0);
            return respond({r1, uint8_t(ocr >> 24), uint8_t(ocr >> 16), uint8_t(ocr >> 8), uint8_t(ocr)});
        }
        case 59:
            return respond({r1});
        case 16:
            return respond({uint8_t(high_capacity() || arg == 512 ? 0 : R1_PARAMETER)});
        case 9:
            return send_csd();
        case 17:
            return read_block(arg);
        default:
            return respond({uint8_t(r1 | R1_ILLEGAL)});
    }
}

namespace {
// Sets `width` bits of a 128-bit register, sent most significant byte first, from bit `low`.
void put_bits(std::array<uint8_t, 16>& reg, unsigned low, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; i++) {
        unsigned bit = low + i;
        uint8_t& byte = reg[15 - bit / 8];
        uint8_t mask = uint8_t(1u << (bit % 8));
        byte = (value >> i) & 1 ? byte | mask : byte & ~mask;
    }
}
}  // namespace

// The card-specific data of this card's kind: a version-1 CSD for a standard-capacity card (the
// size in C_SIZE, C_SIZE_MULT and READ_BL_LEN, rounded down to what they can say), a version-2
// CSD for a high-capacity one (C_SIZE in units of 512 KiB).
std::array<uint8_t, 16> SdCard::csd() const {
    std::array<uint8_t, 16> r{};
    uint64_t blocks = store_->sectors();
    put_bits(r, 112, 8, 0x0E);   // TAAC: 1 ms
    put_bits(r, 96, 8, 0x32);    // TRAN_SPEED: 25 MHz
    put_bits(r, 84, 12, 0x5B5);  // command classes 0, 2, 4, 5, 7, 8, 10
    put_bits(r, 46, 1, 1);       // ERASE_BLK_EN
    put_bits(r, 39, 7, 0x7F);    // SECTOR_SIZE
    put_bits(r, 26, 3, 2);       // R2W_FACTOR
    if (high_capacity()) {
        put_bits(r, 126, 2, 1);
        put_bits(r, 80, 4, 9);
        put_bits(r, 48, 22, uint32_t(std::max<uint64_t>(blocks / 1024, 1) - 1));
        put_bits(r, 22, 4, 9);
    } else {
        // Capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN, C_SIZE below 4096.
        unsigned bl_len = 9, mult = 0;
        uint64_t units = blocks >> 2;
        while (units > 4096 && mult < 7) units >>= 1, mult++;
        if (units > 4096) units >>= 1, bl_len = 10;  // 2 GB cards count in 1024-byte blocks
        put_bits(r, 80, 4, bl_len);
        put_bits(r, 79, 1, 1);  // READ_BL_PARTIAL
        put_bits(r, 62, 12, uint32_t(std::clamp<uint64_t>(units, 1, 4096) - 1));
        put_bits(r, 59, 3, 7);  // VDD_R_CURR_MIN, MAX and VDD_W_CURR_MIN, MAX: the largest
        put_bits(r, 56, 3, 6);
        put_bits(r, 53, 3, 7);
        put_bits(r, 50, 3, 6);
        put_bits(r, 47, 3, mult);
        put_bits(r, 22, 4, bl_len);
    }
    r[15] = uint8_t(crc7(r.data(), 15) << 1 | 1);
    return r;
}

// CMD9: R1, one byte's gap, then the CSD as a data block with its CRC16.
void SdCard::send_csd() {
    std::array<uint8_t, 16> reg = csd();
    respond({0x00, 0xFF, TOKEN_START});
    out_.append(reg.data(), reg.size());
    uint16_t crc = crc16(reg.data(), reg.size());
    out_.push_back(uint8_t(crc >> 8));
    out_.push_back(uint8_t(crc));
}

void SdCard::read_block(uint32_t arg) {
    if (!high_capacity() && arg % 512 != 0) return respond({R1_ADDRESS});
    respond({0x00});
    if (opts_.busy_forever) return;
    data_block_ = high_capacity() ? arg : arg / 512;
    data_error_ = data_block_ >= blocks() || (opts_.error_at_block && *opts_.error_at_block == data_block_);
    data_at_ = dev_.now() + opts_.access_delay;
}

}  // namespace sim
