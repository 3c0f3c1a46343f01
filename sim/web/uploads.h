// What a page sends to the server: file names reduced to FAT 8.3 names, and the server's own
// temporary directory where uploaded files land. Nothing a page sends is ever used as a path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/scratch.h"
#include "parts/card_image.h"

namespace sim::web {

// Limits on what one upload may carry.
inline constexpr size_t kMaxCardImage = 64u << 20;  // a whole card image
inline constexpr size_t kMaxHexFile = 4u << 20;     // one HEX file
inline constexpr size_t kMaxHexFiles = 64;          // HEX files on one card built from uploads

// Reduces what a browser calls a file's name to an upper-case 8.3 name: only the part after the
// last '/' or '\\', only characters FAT accepts in a short name, base cut to 8 and extension to
// 3 characters. Never empty ("FILE" when nothing usable is left), never "." or "..".
std::string short_name(std::string_view uploaded);

// False for the names DOS keeps for devices (CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9,
// CLOCK$, with any extension): a card's tools and the computers that read it refuse them.
bool card_name_usable(const std::string& short_name);

// Sizes a card made of uploaded files to their content: the smallest FAT16 card that holds
// them with room to spare (4 MiB of one-sector clusters for a few HEX files), not the default.
void size_card_for_upload(CardImageSpec& spec);

// Makes the names of `names` (already short names) distinct: the first file of each name keeps
// it, a later one gets a numbered form that no file of the list has, the way FAT short names
// are made unique: "DEMO.HEX", "DEMO~1.HEX", "DEMO~2.HEX" ...
void make_unique(std::vector<std::string>& names);

// A directory of this server's own (a ScratchDir: it goes with the process, whatever ends it);
// removed with everything in it when the object goes. Files are created in it only under names this class makes.
class TempDir {
public:
    TempDir();  // throws std::runtime_error when no directory can be made
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // A fresh subdirectory ("u1", "u2" ...) for one upload.
    std::string fresh_subdir();
    // Writes `bytes` under `dir` (one made by fresh_subdir) as `short_name` (from short_name()).
    std::string write(const std::string& dir, const std::string& short_name, std::string_view bytes);

private:
    ScratchDir dir_;
    std::string path_;
    unsigned next_ = 0;
};

}  // namespace sim::web
