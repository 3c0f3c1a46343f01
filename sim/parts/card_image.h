// FAT card images made by the ordinary tools (mkfs.fat from dosfstools, mtools), never by our
// own writer: the volume is formatted in a temporary file and filled entry by entry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One step of filling the volume, done in order. A file is copied with mcopy (a name that is no
// 8.3 name gets a long name and an 8.3 alias, as mtools makes them); `mtime` is anything
// `touch -d` takes, read as UTC, and without it the file gets the time of the copy. `attrs`
// holds the attribute letters of mattrib to set: "r", "h", "s", "a" (e.g. "hs"). A directory is
// made with mmd; a removed name is deleted with mdel (its entry stays, marked deleted). Names
// may carry a directory: "SUB/FILE.TXT".
struct CardEntry {
    enum Kind { File, Directory, Remove };
    Kind kind = File;
    std::string name;
    std::vector<uint8_t> data;
    std::optional<std::string> mtime;
    std::string attrs;

    static CardEntry file(std::string name, std::vector<uint8_t> data, std::optional<std::string> mtime = {},
                          std::string attrs = {}) {
        return {File, std::move(name), std::move(data), std::move(mtime), std::move(attrs)};
    }
    static CardEntry directory(std::string name) { return {Directory, std::move(name), {}, {}, {}}; }
    static CardEntry remove(std::string name) { return {Remove, std::move(name), {}, {}, {}}; }
};

struct CardImageSpec {
    unsigned fat_bits = 16;            // 12, 16 or 32
    uint64_t size_bytes = 32ull << 20; // whole image, partition table included
    unsigned sectors_per_cluster = 0;  // 0: as mkfs.fat chooses
    unsigned root_entries = 0;         // FAT12/16 root directory size; 0: as mkfs.fat chooses
    std::string label;                 // volume label; empty: none
    // With a value: an MBR whose first partition, of this type, holds the volume from
    // `partition_start` (in sectors) to the end of the image. Without: the volume from sector 0.
    std::optional<uint8_t> partition_type;
    uint32_t partition_start = 2048;
    std::vector<CardEntry> entries;
};

// Makes `spec` large enough for its files: the default size, or more with a quarter to spare
// when the files need it (FAT32 from 1 GiB on).
void fit_to_files(CardImageSpec& spec);

// Writes the image to `path`, sparse: only the sectors that hold something take disk space, so
// that a card of many GB is made in moments. What was at `path` is replaced only once the image
// is whole. False and a message when a tool is missing or refused the layout.
bool write_card_image(const CardImageSpec& spec, const std::string& path, std::string* error);

// The image in memory, or an empty vector and a message (as write_card_image).
std::vector<uint8_t> make_card_image(const CardImageSpec& spec, std::string* error);

// A file of an image as mtype reads it (`offset`: byte offset of the volume in the image).
std::optional<std::vector<uint8_t>> card_image_file(const std::vector<uint8_t>& image, const std::string& name,
                                                    uint64_t offset, std::string* error);

}  // namespace sim
