// Large legal cards, made at test time from mkfs.fat volumes whose root and FAT are then written
// directly: a FAT16 root full of deleted entries, FAT32 roots of 20,000 and 65,536 entries, a
// file of 130,000 clusters, a 2 MB file scattered over the FAT. Every card carries the same
// application file; the last row of its list is the file to load. The tests and the campaign
// build them from here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace large_cards {

// The application image every card's file holds (loaded at the region's start), and the file.
const std::vector<uint8_t>& image();
const std::vector<uint8_t>& file();

struct LargeCard {
    const char* name;
    std::function<std::vector<uint8_t>()> make;  // the card's image, built on each call
    std::vector<std::string> rows;               // the list's rows, the file to load last
};

// The cards, in a fixed order (the campaign numbers its cases by it).
const std::vector<LargeCard>& cards();

}  // namespace large_cards
