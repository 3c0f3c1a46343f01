// The sectors behind an SD card: an image held in memory, or an image file mapped, not read,
// so that a card of any size costs nothing until the device touches its sectors. Sectors the
// device writes go to a private overlay: the file itself is never changed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// The two kinds of SD card the device reads: standard capacity (SDSC: byte addresses, CCS 0 in
// the OCR, a version-1 CSD) and high capacity (SDHC: block numbers, CCS 1, a version-2 CSD). A
// real card is standard capacity up to 2 GB and high capacity above; a high-capacity card may
// be smaller (the format allows it), a standard-capacity one never larger.
enum class CardKind { Sdsc, Sdhc };
inline constexpr uint64_t kStandardCapacityMaxBytes = 2ull << 30;
const char* card_kind_name(CardKind kind);  // "sdsc", "sdhc"
std::optional<CardKind> parse_card_kind(const std::string& name);
// The kind a real card of this many 512-byte sectors is.
CardKind card_kind_by_size(uint64_t sectors);
// Why a card of `kind` cannot hold this many sectors; empty when it can.
std::string card_kind_refusal(CardKind kind, uint64_t sectors);

class CardStore {
public:
    static constexpr uint32_t kSectorBytes = 512;
    // Block numbers are 32 bits wide on the card's bus: 2 TiB is the most a card can hold.
    static constexpr uint64_t kMaxSectors = 1ull << 32;

    // An image in memory, padded with zeros to whole sectors.
    explicit CardStore(std::vector<uint8_t> image);
    // An image file, mapped read-only: a file that is not whole sectors reads as if padded with
    // zeros. nullptr and a message for a file that cannot be opened, is a folder, holds less than
    // one sector or more than a card can address.
    static std::shared_ptr<CardStore> open(const std::string& path, std::string* error);
    ~CardStore();
    CardStore(const CardStore&) = delete;
    CardStore& operator=(const CardStore&) = delete;

    uint64_t sectors() const { return sectors_; }
    // The 512 bytes of sector n (n < sectors()), as written last or as the image holds them.
    const uint8_t* sector(uint64_t n) const;
    // Sector n (n < sectors()) from 512 bytes at `data`, into the overlay of a mapped file.
    void write(uint64_t n, const uint8_t* data);

private:
    CardStore() = default;

    std::vector<uint8_t> memory_;     // the image in memory, whole sectors
    const uint8_t* base_ = nullptr;   // the image's bytes: memory_ or the mapping
    void* mapping_ = nullptr;
    size_t mapped_bytes_ = 0;
    uint64_t sectors_ = 0;
    std::unordered_map<uint64_t, std::array<uint8_t, kSectorBytes>> overlay_;
};

}  // namespace sim
