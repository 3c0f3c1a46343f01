// A card image read on the host: where its FAT volume is, and every entry of its directories
// with the reason the bootloader's picker lists it or not. The picker itself (the firmware's
// FindFirst/FindNext on the virtual device) gives the listed files and their order; this walk
// explains the rest.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MDD_File_System/FSIO.h"
#include "parts/card_store.h"

namespace tools {

struct CardEntryInfo {
    std::string path;      // 8.3 name, with "DIR/" before it for entries of subdirectories
    std::string longname;  // the long name, when the entry has one
    uint8_t attributes = 0;
    uint32_t timestamp = 0;  // FAT date << 16 | FAT time
    uint32_t size = 0;
    bool listed = false;     // the picker shows it
    std::string reason;      // why not (empty when listed)
};

struct CardWalk {
    bool volume_found = false;
    std::string volume;    // "FAT16 volume in sector 0", "FAT32 volume in partition 1 (type 0x0C) from sector 2048"
    std::string problem;   // why the device cannot mount it
    unsigned fat_bits = 0;
    std::vector<CardEntryInfo> entries;  // directory order, subdirectories after their parent's entries
};

CardWalk walk_card(const sim::CardStore& image);
CardWalk walk_card(const std::vector<uint8_t>& image);

// The picker's row for a file: the name up to its dot, padded, day, month, hours:minutes, as
// the device draws them ("DEMO      22 Dec 04:26"); bytes of the name that the console takes
// for codes are not drawn, a column code moves the rest of the name.
std::string picker_row(const std::string& filename, uint32_t timestamp);
// What the name's bytes that are no plain characters do on the screen, one clause each
// ("0x85 moves the cursor to x 30; 0xE5 is not drawn"); empty for a plain name.
std::string name_codes(const std::string& filename);
// The types of partition the device mounts, "0x01, 0x04, ...".
std::string fat_partition_types();
// The mount's reason in words.
const char* mount_reason(MountResult r);

// The device's own listing: the firmware's FSInit, then FindFirst("*.HEX", 0x27) and FindNext
// on the virtual device with the card in its slot.
struct DeviceListing {
    bool mounted = false;
    MountResult mount = MOUNT_NO_CARD;
    std::string error;  // the run itself failed
    std::vector<std::string> names;
    std::vector<uint32_t> timestamps;
};
DeviceListing list_on_device(std::shared_ptr<sim::CardStore> image);
DeviceListing list_on_device(const std::vector<uint8_t>& image);

}  // namespace tools
