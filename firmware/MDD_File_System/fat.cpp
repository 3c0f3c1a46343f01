// FAT12/16/32 volume: boot sector checks, the sector buffer, the FAT and the root directory.
#include "fat.h"

#include "sdspi.h"

namespace {

// Boot sector (BPB) fields.
constexpr uint32_t BS_jmpBoot = 0;
constexpr uint32_t BPB_BytsPerSec = 11;
constexpr uint32_t BPB_SecPerClus = 13;
constexpr uint32_t BPB_RsvdSecCnt = 14;
constexpr uint32_t BPB_NumFATs = 16;
constexpr uint32_t BPB_RootEntCnt = 17;
constexpr uint32_t BPB_TotSec16 = 19;
constexpr uint32_t BPB_FATSz16 = 22;
constexpr uint32_t BPB_TotSec32 = 32;
constexpr uint32_t BPB_FATSz32 = 36;
constexpr uint32_t BPB_RootClus = 44;
constexpr uint32_t BS_Signature = 510;  // 0x55, 0xAA

// Master boot record: the first primary partition entry.
constexpr uint32_t MBR_Partition1 = 446;
constexpr uint32_t PTE_Type = 4;
constexpr uint32_t PTE_StartLBA = 8;

constexpr uint32_t SECTOR = 512;
constexpr uint32_t NOSECTOR = 0xFFFFFFFF;

uint8_t secbuf[SECTOR];
uint32_t seclba = NOSECTOR;

bool mounted;
uint32_t fattype;      // 12, 16 or 32
uint32_t fatstart;     // card addresses of the first FAT, the fixed root area and cluster 2
uint32_t rootstart;
uint32_t datastart;
uint32_t rootentries;  // FAT12/16
uint32_t rootcluster;  // FAT32
uint32_t secperclus;
uint32_t clusters;     // number of data clusters

bool partition_type_ok(uint8_t t) { return t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E; }

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// What a volume boot sector starts with; anything else in sector 0 is taken for an MBR.
bool looks_like_bootsector(const uint8_t* s) {
    return ld16(s + BS_Signature) == 0xAA55 && (s[BS_jmpBoot] == 0xEB || s[BS_jmpBoot] == 0xE9) &&
           ld16(s + BPB_BytsPerSec) == SECTOR && power_of_two(s[BPB_SecPerClus]);
}

// Takes n sectors off *left; false if that would leave none.
bool takesectors(uint32_t* left, uint32_t n) {
    if (n >= *left) return false;
    *left -= n;
    return true;
}

// Checks every field of the boot sector of the volume at card address `start` and sets the
// volume's layout from it.
bool read_bpb(const uint8_t* s, uint32_t start) {
    if (ld16(s + BS_Signature) != 0xAA55 || ld16(s + BPB_BytsPerSec) != SECTOR) return false;
    uint32_t spc = s[BPB_SecPerClus];
    uint32_t rsvd = ld16(s + BPB_RsvdSecCnt);
    uint32_t nfats = s[BPB_NumFATs];
    uint32_t rootent = ld16(s + BPB_RootEntCnt);
    uint32_t tot = ld16(s + BPB_TotSec16);
    if (tot == 0) tot = ld32(s + BPB_TotSec32);
    uint32_t fatsz = ld16(s + BPB_FATSz16);
    if (fatsz == 0) fatsz = ld32(s + BPB_FATSz32);
    if (!power_of_two(spc) || rsvd == 0 || nfats < 1 || nfats > 2 || tot == 0 || fatsz == 0) return false;
    if (rootent % (SECTOR / DIR_EntrySize) != 0) return false;
    if (start != 0 && tot > 0u - start) return false;  // the volume must end within 2^32 sectors

    // The sectors left for data once the reserved area, the FATs and the fixed root are taken
    // off; each must leave some, and none may run past the end of the volume.
    uint32_t rootsecs = rootent * DIR_EntrySize / SECTOR;
    uint32_t left = tot;
    if (!takesectors(&left, rsvd) || !takesectors(&left, fatsz) || (nfats == 2 && !takesectors(&left, fatsz)) ||
        !takesectors(&left, rootsecs))
        return false;
    uint32_t n = left / spc;
    if (n == 0) return false;

    uint32_t type = n < 4085 ? 12 : n < 65525 ? 16 : 32;
    uint32_t rootclus = 0;
    if (type == 32) {
        rootclus = ld32(s + BPB_RootClus);
        if (rootent != 0 || n > 0x0FFFFFF5 || rootclus < 2 || rootclus - 2 >= n) return false;
    } else if (rootent == 0) {
        return false;
    }
    // The FAT must map every cluster; n is bounded above, so its size in bytes fits 32 bits.
    uint32_t fatbytes = type == 12 ? ((n + 2) * 3 + 1) / 2 : (n + 2) * (type / 8);
    if ((fatbytes + SECTOR - 1) / SECTOR > fatsz) return false;

    fattype = type;
    secperclus = spc;
    clusters = n;
    fatstart = start + rsvd;
    rootstart = fatstart + nfats * fatsz;
    datastart = rootstart + rootsecs;
    rootentries = rootent;
    rootcluster = rootclus;
    return true;
}

// The FAT entry of a data cluster; false on a read error.
bool fat_entry(uint32_t c, uint32_t* value) {
    if (fattype == 12) {
        uint32_t off = c + c / 2;
        const uint8_t* p = fat_sector(fatstart + off / SECTOR);
        if (!p) return false;
        uint32_t v = p[off % SECTOR];
        p = fat_sector(fatstart + (off + 1) / SECTOR);
        if (!p) return false;
        v |= uint32_t(p[(off + 1) % SECTOR]) << 8;
        *value = c & 1 ? v >> 4 : v & 0xFFF;
        return true;
    }
    uint32_t off = c * (fattype / 8);
    const uint8_t* p = fat_sector(fatstart + off / SECTOR);
    if (!p) return false;
    p += off % SECTOR;
    *value = fattype == 16 ? ld16(p) : ld32(p) & 0x0FFFFFFF;
    return true;
}

}  // namespace

void fat_unmount() {
    mounted = false;
    seclba = NOSECTOR;
}

bool fat_mount() {
    fat_unmount();
    const uint8_t* s = fat_sector(0);
    if (!s) return false;
    uint32_t start = 0;
    if (!looks_like_bootsector(s)) {
        const uint8_t* pte = s + MBR_Partition1;
        if (ld16(s + BS_Signature) != 0xAA55 || !partition_type_ok(pte[PTE_Type])) return false;
        start = ld32(pte + PTE_StartLBA);
        if (start == 0) return false;
        s = fat_sector(start);
        if (!s) return false;
    }
    mounted = read_bpb(s, start);
    // A FAT32 root directory whose chain runs in a circle would list its entries again.
    if (mounted && fattype == 32 && !fat_chainends(rootcluster)) mounted = false;
    return mounted;
}

bool fat_mounted() { return mounted; }
bool fat_is32() { return fattype == 32; }

const uint8_t* fat_sector(uint32_t lba) {
    if (lba == seclba) return secbuf;
    seclba = NOSECTOR;
    if (lba == NOSECTOR || !sd_readblock(lba, secbuf)) return nullptr;
    seclba = lba;
    return secbuf;
}

bool fat_validcluster(uint32_t c) { return c >= 2 && c - 2 < clusters; }
uint32_t fat_clustersector(uint32_t c) { return datastart + (c - 2) * secperclus; }
uint32_t fat_clusterbytes() { return secperclus * SECTOR; }

void fat_chainstart(FatChain* ch, uint32_t cluster) {
    ch->cluster = cluster;
    ch->links = 0;
    ch->loopmark = cluster;
}

// The circle test keeps one cluster of the walk and replaces it after 1, 2, 4, 8 ... links; a
// chain that returns to a cluster it has passed meets the kept one within twice its circle.
namespace {

enum Link { LINK_NEXT, LINK_END, LINK_BROKEN, LINK_CIRCLE, LINK_READERROR };

Link follow(FatChain* ch) {
    uint32_t next;
    if (!mounted || !fat_validcluster(ch->cluster)) return LINK_BROKEN;
    if (!fat_entry(ch->cluster, &next)) return LINK_READERROR;
    uint32_t eoc = fattype == 12 ? 0xFF8 : fattype == 16 ? 0xFFF8 : 0x0FFFFFF8;
    if (next >= eoc) return LINK_END;
    if (!fat_validcluster(next)) return LINK_BROKEN;
    if (next == ch->loopmark || ch->links >= clusters) return LINK_CIRCLE;
    ch->links++;
    if (power_of_two(ch->links)) ch->loopmark = next;
    ch->cluster = next;
    return LINK_NEXT;
}

}  // namespace

bool fat_follow(FatChain* ch) { return follow(ch) == LINK_NEXT; }

bool fat_chainends(uint32_t cluster) {
    if (!fat_validcluster(cluster)) return true;
    FatChain ch;
    fat_chainstart(&ch, cluster);
    for (;;) {
        Link l = follow(&ch);
        if (l == LINK_END || l == LINK_BROKEN) return true;
        if (l != LINK_NEXT) return false;
    }
}

void fat_rootstart(FatDirPos* pos) {
    fat_chainstart(&pos->ch, fattype == 32 ? rootcluster : 0);
    pos->index = 0;
}

const uint8_t* fat_rootentry(const FatDirPos* pos) {
    if (!mounted) return nullptr;
    constexpr uint32_t perSector = SECTOR / DIR_EntrySize;
    uint32_t lba;
    if (fattype != 32) {
        if (pos->ch.cluster != 0 || pos->index >= rootentries) return nullptr;
        lba = rootstart + pos->index / perSector;
    } else {
        if (!fat_validcluster(pos->ch.cluster) || pos->index >= secperclus * perSector) return nullptr;
        lba = fat_clustersector(pos->ch.cluster) + pos->index / perSector;
    }
    const uint8_t* p = fat_sector(lba);
    return p ? p + (pos->index % perSector) * DIR_EntrySize : nullptr;
}

bool fat_rootnext(FatDirPos* pos) {
    if (!mounted) return false;
    pos->index++;
    if (fattype != 32) return pos->index < rootentries;
    if (pos->index < secperclus * (SECTOR / DIR_EntrySize)) return true;
    if (!fat_follow(&pos->ch)) return false;
    pos->index = 0;
    return true;
}
