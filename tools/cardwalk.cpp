#include "cardwalk.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "MDD_File_System/FSIO.h"
#include "board/board.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/sdcard.h"

namespace tools {

namespace {

constexpr uint32_t SECTOR = 512;

// Boot-sector fields (offsets in the sector).
constexpr size_t BPB_BytsPerSec = 11, BPB_SecPerClus = 13, BPB_RsvdSecCnt = 14, BPB_NumFATs = 16,
                 BPB_RootEntCnt = 17, BPB_TotSec16 = 19, BPB_FATSz16 = 22, BPB_TotSec32 = 32, BPB_FATSz32 = 36,
                 BPB_RootClus = 44;
// MBR: first partition entry.
constexpr size_t MBR_Part1 = 0x1BE, PART_Type = 4, PART_Start = 8;
// Directory entry fields.
constexpr size_t DIR_Attr = 11, DIR_WrtTime = 22, DIR_WrtDate = 24, DIR_FstClusHI = 20, DIR_FstClusLO = 26,
                 DIR_FileSize = 28;

class Disk {
public:
    explicit Disk(const sim::CardStore& img) : img_(img) {}
    bool has(uint64_t off, uint64_t n) const { return off + n <= img_.sectors() * SECTOR; }
    uint32_t u8(uint64_t off) const { return has(off, 1) ? img_.sector(off / SECTOR)[off % SECTOR] : 0; }
    uint32_t u16(uint64_t off) const { return u8(off) | u8(off + 1) << 8; }
    uint32_t u32(uint64_t off) const { return u16(off) | u16(off + 2) << 16; }

private:
    const sim::CardStore& img_;
};

struct Volume {
    uint64_t base = 0;  // byte offset of its boot sector
    uint32_t spc = 0, rsvd = 0, nfats = 0, rootents = 0, fatsz = 0, total = 0, rootclus = 0;
    uint32_t clusters = 0;
    unsigned bits = 0;
    uint64_t fat_off() const { return base + uint64_t(rsvd) * SECTOR; }
    uint64_t root_off() const { return fat_off() + uint64_t(nfats) * fatsz * SECTOR; }
    uint64_t data_off() const { return root_off() + (uint64_t(rootents) * 32 + SECTOR - 1) / SECTOR * SECTOR; }
    uint64_t cluster_off(uint32_t c) const { return data_off() + uint64_t(c - 2) * spc * SECTOR; }
};

// A boot sector the device takes: 512-byte sectors, a power-of-two cluster size, FATs, a size.
bool read_bpb(const Disk& d, uint64_t base, Volume* v) {
    if (d.u16(base + 510) != 0xAA55) return false;
    if (d.u16(base + BPB_BytsPerSec) != SECTOR) return false;
    v->base = base;
    v->spc = d.u8(base + BPB_SecPerClus);
    if (v->spc == 0 || (v->spc & (v->spc - 1))) return false;
    v->rsvd = d.u16(base + BPB_RsvdSecCnt);
    v->nfats = d.u8(base + BPB_NumFATs);
    v->rootents = d.u16(base + BPB_RootEntCnt);
    v->fatsz = d.u16(base + BPB_FATSz16) ? d.u16(base + BPB_FATSz16) : d.u32(base + BPB_FATSz32);
    v->total = d.u16(base + BPB_TotSec16) ? d.u16(base + BPB_TotSec16) : d.u32(base + BPB_TotSec32);
    if (!v->rsvd || !v->nfats || !v->fatsz || !v->total) return false;
    uint64_t meta = uint64_t(v->rsvd) + uint64_t(v->nfats) * v->fatsz + (uint64_t(v->rootents) * 32 + SECTOR - 1) / SECTOR;
    if (meta >= v->total) return false;
    v->clusters = uint32_t((v->total - meta) / v->spc);
    v->bits = v->clusters < 4085 ? 12 : v->clusters < 65525 ? 16 : 32;
    v->rootclus = d.u32(base + BPB_RootClus);
    return true;
}

uint32_t next_cluster(const Disk& d, const Volume& v, uint32_t c) {
    uint64_t fat = v.fat_off();
    switch (v.bits) {
    case 12: {
        uint32_t w = d.u16(fat + c + c / 2);
        return (c & 1 ? w >> 4 : w & 0xFFF);
    }
    case 16: return d.u16(fat + uint64_t(c) * 2);
    default: return d.u32(fat + uint64_t(c) * 4) & 0x0FFFFFFF;
    }
}

bool end_of_chain(const Volume& v, uint32_t c) {
    return c < 2 || c >= v.clusters + 2 || (v.bits == 12 ? c >= 0xFF8 : v.bits == 16 ? c >= 0xFFF8 : c >= 0x0FFFFFF8);
}

// Character i of an entry's name as the device reads it: upper case, and 0x05 at the start
// standing for 0xE5.
uint32_t namechar(const Disk& d, uint64_t e, int i) {
    uint32_t c = d.u8(e + uint64_t(i));
    if (i == 0 && c == 0x05) return 0xE5;
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// NAME.EXT as the device gives it in a search.
std::string name83(const Disk& d, uint64_t e) {
    std::string base, ext;
    for (int i = 0; i < 8; i++) base += char(namechar(d, e, i));
    for (int i = 8; i < 11; i++) ext += char(namechar(d, e, i));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

// The 13 characters of one long-name entry, as ASCII ('?' for others).
std::string lfn_part(const Disk& d, uint64_t e) {
    static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string s;
    for (int o : at) {
        uint32_t c = d.u16(e + uint64_t(o));
        if (c == 0 || c == 0xFFFF) break;
        s += c < 0x80 ? char(c) : '?';
    }
    return s;
}

constexpr uint32_t DIR_MAX_ENTRIES = 65536;  // the most a directory holds, and where the device stops
constexpr int MAX_DEPTH = 8;                  // subdirectories explained this deep

class Walker {
public:
    Walker(const Disk& d, const Volume& v, CardWalk* out) : d_(d), v_(v), out_(out) {}

    // Entries of one directory: the fixed FAT12/16 root (cluster 0) or a cluster chain. No
    // cluster is walked twice in the whole walk, so that a directory that contains itself, or a
    // chain in a circle, ends; a directory ends at its most entries.
    void directory(uint32_t cluster, const std::string& prefix, int depth) {
        std::vector<uint64_t> entries;
        if (cluster == 0 && v_.bits != 32) {
            for (uint32_t i = 0; i < v_.rootents && i < DIR_MAX_ENTRIES; i++)
                entries.push_back(v_.root_off() + uint64_t(i) * 32);
        } else {
            uint32_t per_cluster = v_.spc * SECTOR / 32;
            for (uint32_t c = cluster; !end_of_chain(v_, c) && entries.size() < DIR_MAX_ENTRIES; c = next_cluster(d_, v_, c)) {
                if (!seen_.insert(c).second) break;
                for (uint32_t i = 0; i < per_cluster && entries.size() < DIR_MAX_ENTRIES; i++)
                    entries.push_back(v_.cluster_off(c) + uint64_t(i) * 32);
            }
        }
        bool root = prefix.empty();
        std::vector<std::pair<std::string, uint32_t>> subdirs;
        std::string longname;
        bool ended = false;
        for (uint64_t e : entries) {
            if (!d_.has(e, 32)) break;
            uint32_t first = d_.u8(e), attr = d_.u8(e + DIR_Attr);
            if (first == 0x00) {
                ended = true;
                continue;
            }
            if (first == 0xE5) {
                longname.clear();
                continue;
            }
            if ((attr & 0x3F) == 0x0F) {
                // Long-name pieces come last piece first.
                longname = lfn_part(d_, e) + ((first & 0x40) ? std::string() : longname);
                continue;
            }
            CardEntryInfo info;
            std::string n = name83(d_, e);
            info.path = prefix + n;
            info.attributes = uint8_t(attr);
            info.timestamp = d_.u16(e + DIR_WrtDate) << 16 | d_.u16(e + DIR_WrtTime);
            info.size = d_.u32(e + DIR_FileSize);
            if (!longname.empty() && longname != n) info.longname = longname;
            longname.clear();
            if (n == "." || n == "..") continue;
            // The search's pattern "*.HEX": any name, the extension HEX, compared in upper case.
            bool hex = namechar(d_, e, 8) == 'H' && namechar(d_, e, 9) == 'E' && namechar(d_, e, 10) == 'X';
            if (ended && root)
                info.reason = "after the first never-used entry of the root directory, where the search stops";
            else if (!root)
                info.reason = "in a directory: only the root directory is listed";
            else if (attr & 0x08)
                info.reason = "the volume label";
            else if (attr & 0x10)
                info.reason = "a directory";
            else if (attr & ~0x27u)
                info.reason = "attribute bits the listing does not take";
            else if (!hex)
                info.reason = "not a .HEX file";
            else
                info.listed = true;
            if ((attr & 0x18) == 0x10 && depth < MAX_DEPTH) {
                uint32_t c = d_.u16(e + DIR_FstClusHI) << 16 | d_.u16(e + DIR_FstClusLO);
                if (v_.bits != 32) c &= 0xFFFF;
                subdirs.push_back({info.path + "/", c});
            }
            out_->entries.push_back(std::move(info));
        }
        for (auto& [p, c] : subdirs)
            if (c >= 2) directory(c, p, depth + 1);
    }

private:
    const Disk& d_;
    const Volume& v_;
    CardWalk* out_;
    std::unordered_set<uint32_t> seen_;  // directory clusters walked
};

std::string hex2(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

}  // namespace

std::string fat_partition_types() {
    std::string list;
    for (uint32_t t = 1; t < 256; t++)
        if (fat_partition_type(t)) list += (list.empty() ? "" : ", ") + hex2(t);
    return list;
}

CardWalk walk_card(const std::vector<uint8_t>& image) { return walk_card(sim::CardStore(image)); }

CardWalk walk_card(const sim::CardStore& image) {
    CardWalk w;
    Disk d(image);
    Volume v;
    if (image.sectors() == 0) {
        w.problem = "the image is smaller than one sector";
        return w;
    }
    if (read_bpb(d, 0, &v)) {
        w.volume = "FAT" + std::to_string(v.bits) + " volume from sector 0 (no partition table)";
    } else if (d.u16(510) != 0xAA55) {
        w.problem = "sector 0 is neither a FAT boot sector nor a partition table";
        return w;
    } else {
        uint32_t type = d.u8(MBR_Part1 + PART_Type), start = d.u32(MBR_Part1 + PART_Start);
        if (type == 0) {
            w.problem = "the partition table's first entry is empty; the device reads only the first partition";
            return w;
        }
        if (!fat_partition_type(type)) {
            w.problem = "the first partition has type " + hex2(type) + ", not a FAT type the device takes (" +
                        fat_partition_types() + ")";
            return w;
        }
        if (!read_bpb(d, uint64_t(start) * SECTOR, &v)) {
            w.problem = "the first partition (type " + hex2(type) + ", sector " + std::to_string(start) +
                        ") holds no FAT boot sector with 512-byte sectors";
            return w;
        }
        w.volume = "FAT" + std::to_string(v.bits) + " volume in partition 1 (type " + hex2(type) + ") from sector " +
                   std::to_string(start);
    }
    w.volume_found = true;
    w.fat_bits = v.bits;
    Walker walker(d, v, &w);
    walker.directory(v.bits == 32 ? v.rootclus : 0, "", 0);
    return w;
}

namespace {

// The name's bytes up to its first dot, as the picker passes them to the console.
std::string drawn_bytes(const std::string& filename) { return filename.substr(0, filename.find('.')); }

}  // namespace

std::string picker_row(const std::string& filename, uint32_t ts) {
    static const char* const months[16] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                           "Aug", "Sep", "Oct", "Nov", "Dec", "???", "???", "???"};
    // The name as the console places it on the row: glyphs (0x20..0x7F) advance 6 pixels, a
    // column code moves the cursor, the codes that change the row or clear the screen are told
    // by name_codes(), and the rest change nothing on this row.
    std::string row;
    uint32_t x = 0;
    for (uint8_t c : drawn_bytes(filename)) {
        if (c >= 0x20 && c <= 0x7F) {
            if (x > 122) x = 0;
            if (row.size() < x / 6 + 1) row.resize(x / 6 + 1, ' ');
            row[x / 6] = char(c);
            x += 6;
        } else if (c >= 0x80 && c <= 0x93) {
            x = (c - 0x80) * 6u;
        } else if (c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1E) {
            x = 0;
        }
    }
    // Spaces up to x 54, then the date 4 pixels on (a space here).
    while (x < 54) x += 6;
    row.resize(std::max<size_t>(row.size(), x / 6), ' ');
    // Two digits as the console draws them: '0' + d / 10, then '0' + d % 10.
    auto dec2 = [](uint32_t v) { return std::string{char('0' + v / 10), char('0' + v % 10)}; };
    row += " " + dec2((ts >> 16) & 31) + " " + months[(ts >> 21) & 15] + " " + dec2((ts >> 11) & 31) + ":" +
           dec2((ts >> 5) & 63);
    return row;
}

std::string name_codes(const std::string& filename) {
    std::string out;
    auto say = [&](uint8_t c, const std::string& what) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X ", c);
        out += (out.empty() ? "" : "; ") + std::string(b) + what;
    };
    for (uint8_t c : drawn_bytes(filename)) {
        if (c >= 0x20 && c <= 0x7E) continue;
        if (c == 0x7F)
            say(c, "is drawn as the font's glyph 0x7F");
        else if (c >= 0x80 && c <= 0x93)
            say(c, "moves the cursor to x " + std::to_string((c - 0x80) * 6));
        else if (c >= 0xA0 && c <= 0xAF)
            say(c, "moves the cursor to y " + std::to_string((c - 0xA0) * 8) +
                       ": the rest of the name, and the rows after it, are drawn from there");
        else if (c == 0x0C)
            say(c, "clears the screen");
        else if (c == 0x0A || c == 0x0B || c == 0x1E)
            say(c, "moves the cursor to another row: the rows after it move too");
        else if (c == 0x0D)
            say(c, "moves the cursor to x 0");
        else if ((c >= 0x01 && c <= 0x04) || c == 0x07 || c == 0x16 || c == 0x17)
            say(c, "changes the colours of what follows");
        else
            say(c, "is not drawn");
    }
    return out;
}

DeviceListing list_on_device(const std::vector<uint8_t>& image) {
    return list_on_device(std::make_shared<sim::CardStore>(image));
}

DeviceListing list_on_device(std::shared_ptr<sim::CardStore> image) {
    DeviceListing l;
    sim::Handheld hh;
    // The card is of the kind a real card of its size is.
    auto opts = *sim::SdCard::options_for(*image, std::nullopt, nullptr);
    hh.slot.insert(std::make_shared<sim::SdCard>(hh.dev, std::move(image), opts));
    try {
        sim::DirectFirmware fw(hh.dev);
        inithardware();
        // The device makes four attempts; one tells as much on the virtual card.
        clearwdt();
        l.mount = FSmount();
        if (l.mount != MOUNT_OK) return l;
        l.mounted = true;
        SearchRec rec;
        clearwdt();
        if (FindFirst("*.HEX", 0x27, &rec) != 0) return l;
        do {
            l.names.push_back(rec.filename);
            l.timestamps.push_back(rec.timestamp);
            clearwdt();
        } while (FindNext(&rec) == 0 && l.names.size() < 100000);
    } catch (const sim::FirmwareReset&) {
        l.error = "the device reset while reading the card (watchdog)";
    }
    return l;
}

const char* mount_reason(MountResult r) {
    switch (r) {
        case MOUNT_OK: return "mounted";
        case MOUNT_NO_CARD: return "the card does not come up in SPI mode";
        case MOUNT_READ_ERROR: return "a sector the mount needs cannot be read";
        case MOUNT_NO_SIGNATURE: return "the boot sector or partition table lacks its 0x55 0xAA mark";
        case MOUNT_NOT_FAT_PARTITION: return "the first partition is not of a FAT type";
        case MOUNT_BAD_BOOT_SECTOR: return "the boot sector does not describe a FAT volume that fits";
        case MOUNT_ROOT_CIRCLE: return "the root directory's cluster chain runs in a circle";
    }
    return "an unknown reason";
}

}  // namespace tools
