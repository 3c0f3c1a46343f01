#include "uploads.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace sim::web {
namespace {

// Characters a FAT short name may hold besides letters and digits.
constexpr std::string_view kShortNameExtras = "!#$%&'()-@^_`{}~";

// One character of a short name: upper case, or '_' for one FAT does not take; spaces are
// dropped (0).
char short_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return char(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return char(c);
    if (c == ' ') return 0;
    if (kShortNameExtras.find(char(c)) != std::string_view::npos) return char(c);
    return '_';
}

std::string short_part(std::string_view s, size_t max) {
    std::string out;
    for (unsigned char c : s) {
        if (out.size() == max) break;
        if (char m = short_char(c)) out.push_back(m);
    }
    return out;
}

}  // namespace

std::string short_name(std::string_view uploaded) {
    size_t slash = uploaded.find_last_of("/\\");
    if (slash != std::string_view::npos) uploaded.remove_prefix(slash + 1);
    while (!uploaded.empty() && (uploaded.front() == '.' || uploaded.front() == ' ')) uploaded.remove_prefix(1);
    size_t dot = uploaded.rfind('.');
    std::string_view base = uploaded.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : uploaded.substr(dot + 1);
    std::string b;
    for (unsigned char c : base)  // dots inside the base are dropped, as FAT does
        if (c != '.' && b.size() < 8)
            if (char m = short_char(c)) b.push_back(m);
    if (b.empty()) b = "FILE";
    std::string e = short_part(ext, 3);
    return e.empty() ? b : b + "." + e;
}

bool card_name_usable(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CLOCK$"})
        if (base == device) return false;
    bool numbered = base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
                    base[3] <= '9';
    return !numbered;
}

void size_card_for_upload(CardImageSpec& spec) {
    constexpr uint64_t kMiB = 1u << 20, kSmallest = 4 * kMiB, kOneSectorClusters = 32 * kMiB;
    spec.size_bytes = kSmallest;
    fit_to_files(spec);
    if (spec.size_bytes <= kOneSectorClusters) spec.sectors_per_cluster = 1;
}

void make_unique(std::vector<std::string>& names) {
    // The first file of each name keeps it; later ones get a name that no file has.
    std::set<std::string> used(names.begin(), names.end());
    std::set<std::string> kept;
    for (auto& name : names) {
        if (kept.insert(name).second) continue;
        size_t dot = name.find('.');
        std::string base = name.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        for (unsigned n = 1;; n++) {
            std::string tail = "~" + std::to_string(n);
            std::string candidate = base.substr(0, 8 - tail.size()) + tail + ext;
            if (used.insert(candidate).second) {
                kept.insert(candidate);
                name = candidate;
                break;
            }
        }
    }
}

TempDir::TempDir() : dir_("plover-serve") {
    if (dir_.path().empty()) throw std::runtime_error("cannot make a temporary directory");
    path_ = dir_.path();
}

TempDir::~TempDir() = default;

std::string TempDir::fresh_subdir() {
    std::string dir = path_ + "/u" + std::to_string(++next_);
    std::filesystem::create_directory(dir);
    return dir;
}

std::string TempDir::write(const std::string& dir, const std::string& name, std::string_view bytes) {
    if (name != short_name(name) || name.find('/') != std::string::npos)
        throw std::invalid_argument("not a short name: " + name);
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace sim::web
