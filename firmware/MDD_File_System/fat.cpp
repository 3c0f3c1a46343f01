// FAT12/16/32 volume: boot sector checks, the sector buffer, the FAT and the root directory.
#include "fat.h"

#include "sdspi.h"

uint32_t fattype;
uint32_t clusters;
uint32_t secperclus;
uint32_t datastart;
uint32_t rootcluster;
uint8_t secbuf[SECTOR];
uint32_t fileahead;

namespace {

uint32_t fatmask;  // the bits of a FAT entry: 0xFFF, 0xFFFF or 0x0FFFFFFF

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
constexpr uint32_t BS_Signature = 508;  // 0x55, 0xAA in the upper half of the last word

// Master boot record: the first primary partition entry.
constexpr uint32_t MBR_Type1 = 446 + 4;
constexpr uint32_t MBR_StartLBA1 = 446 + 8;
constexpr uint32_t JMP_SHORT = 0xEB;  // a boot sector starts with a jump: EB xx 90 or E9 xx xx
constexpr uint32_t JMP_NEAR = 0xE9;


constexpr uint32_t NOSECTOR = 0xFFFFFFFF;
constexpr uint32_t BADREAD = 0xFFFFFFFF;  // no FAT entry has this value

uint32_t seclba = NOSECTOR;

// The sector at a card address, through the one buffer; null on a read error. No volume
// reaches sector NOSECTOR (read_bpb), so it marks the buffer as holding none.
const uint8_t* fat_sector(uint32_t lba) {
    if (lba != seclba) {
        seclba = NOSECTOR;
        fileahead = 0;
        if (!sd_readblock(lba, secbuf)) return nullptr;
        seclba = lba;
    }
    return secbuf;
}

uint32_t fatstart;     // card addresses of the first FAT and the fixed root area
uint32_t rootstart;
uint32_t rootentries;  // FAT12/16

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Takes n sectors off *left; false if that would leave none.
bool takesectors(uint32_t* left, uint32_t n) {
    if (n >= *left) return false;
    *left -= n;
    return true;
}

// Checks every other field of the boot sector of the volume at card address `start` and sets the
// volume's layout from it.
bool read_bpb(const uint8_t* s, uint32_t start) {
    uint32_t spc = s[BPB_SecPerClus];
    uint32_t rsvd = ld16(s + BPB_RsvdSecCnt);
    uint32_t nfats = s[BPB_NumFATs];
    uint32_t rootent = ld16(s + BPB_RootEntCnt);
    uint32_t tot = ld16(s + BPB_TotSec16);
    if (tot == 0) tot = ld32(s + BPB_TotSec32);
    uint32_t fatsz = ld16(s + BPB_FATSz16);
    if (fatsz == 0) fatsz = ld32(s + BPB_FATSz32);
    uint32_t rootsecs = rootent / (SECTOR / 32);
    // The volume must end before card sector 2^32 - 1 (NOSECTOR); the sectors left for data
    // once the reserved area, the FATs and the fixed root are taken off must be some, and none
    // may run past the end of the volume.
    uint32_t left = tot;
    if (nfats - 1 > 1 || rootent % (SECTOR / 32) != 0 || rsvd == 0 || tot > ~start ||
        !takesectors(&left, rsvd) || !takesectors(&left, fatsz) ||
        !takesectors(&left, (nfats - 1) * fatsz) || !takesectors(&left, rootsecs))
        return false;
    // The cluster count decides the FAT type. FAT32 has its root directory in a chain and no
    // fixed root area, FAT12/16 the other way round.
    uint32_t n = left / spc;
    bool is32 = n >= 65525;
    uint32_t type = is32 ? 32 : n >= 4085 ? 16 : 12;
    uint32_t rootclus = is32 ? ld32(s + BPB_RootClus) : 0;
    if (is32 == (rootent != 0) || n == 0 || n > 0x0FFFFFF5 || (is32 && rootclus - 2 >= n)) return false;
    // The FAT must map every cluster (so it has a size); n is bounded above, so its size in
    // 4-bit units fits 32 bits.
    if (((n + 2) * (type / 4) + 2 * SECTOR - 1) / (2 * SECTOR) > fatsz) return false;

    fattype = type;
    fatmask = ~0u >> (32 - type) & 0x0FFFFFFF;
    secperclus = spc;
    clusters = n;
    fatstart = start + rsvd;
    rootstart = fatstart + nfats * fatsz;
    datastart = rootstart + rootsecs;
    rootentries = rootent;
    rootcluster = rootclus;
    return true;
}

// The FAT entry of a data cluster, read byte by byte (a FAT12 entry may straddle two
// sectors): c * fattype / 8 bytes into the FAT, 4 bits further for an odd FAT12 cluster;
// BADREAD on a read error.
uint32_t fat_entry(uint32_t c) {
    uint32_t off = c * (fattype / 4) / 2;  // in 4-bit units, then bytes
    uint32_t nbytes = fattype == 32 ? 4 : 2;
    uint32_t v = 0;
    for (uint32_t i = 0; i < nbytes; i++, off++) {
        const uint8_t* p = fat_sector(fatstart + off / SECTOR);
        if (!p) return BADREAD;
        v |= uint32_t(p[off % SECTOR]) << (8 * i);
    }
    uint32_t shift = fattype == 12 && (c & 1) ? 4 : 0;
    return v >> shift & fatmask;
}

}  // namespace

// The circle test keeps one cluster of the walk and replaces it after 1, 2, 4, 8 ... links; a
// chain that returns to a cluster it has passed meets the kept one within twice its circle.
uint32_t fat_follow(FSChain* ch) {
    if (!fat_validcluster(ch->cluster)) return FAT_END;
    uint32_t next = fat_entry(ch->cluster);
    if (next == BADREAD) return FAT_BAD;
    // End marks (0xFF8 and up) lie beyond the last cluster of every volume of that type.
    if (!fat_validcluster(next)) return FAT_END;
    if (next == ch->loopmark || ch->links >= clusters) return FAT_BAD;
    ch->links++;
    if (power_of_two(ch->links)) ch->loopmark = next;
    ch->cluster = next;
    return FAT_NEXT;
}

MountResult fat_mount() {
    fattype = 0;
    seclba = NOSECTOR;
    fileahead = 0;
    if (!sd_init()) return MOUNT_NO_CARD;
    // The volume's boot sector is in sector 0, or else sector 0 is an MBR whose first
    // partition holds it.
    const uint8_t* s = fat_sector(0);
    if (!s) return MOUNT_READ_ERROR;
    if (ld32(s + BS_Signature) >> 16 != 0xAA55) return MOUNT_NO_SIGNATURE;
    uint32_t start = 0;
    // In sector 0 a boot sector starts with a jump; anything else there is taken for an MBR.
    bool jump = s[BS_jmpBoot] == JMP_SHORT || s[BS_jmpBoot] == JMP_NEAR;
    if (!jump || ld16(s + BPB_BytsPerSec) != SECTOR || !power_of_two(s[BPB_SecPerClus])) {
        uint32_t type = s[MBR_Type1];
        if (!fat_partition_type(type)) return MOUNT_NOT_FAT_PARTITION;
        start = ld32(s + MBR_StartLBA1);
        if (start == 0) return MOUNT_NOT_FAT_PARTITION;
        s = fat_sector(start);
        if (!s) return MOUNT_READ_ERROR;
        if (ld32(s + BS_Signature) >> 16 != 0xAA55) return MOUNT_NO_SIGNATURE;
        if (ld16(s + BPB_BytsPerSec) != SECTOR || !power_of_two(s[BPB_SecPerClus])) return MOUNT_BAD_BOOT_SECTOR;
    }
    if (!read_bpb(s, start)) return MOUNT_BAD_BOOT_SECTOR;
    // A FAT32 root directory whose chain runs in a circle would list its entries again.
    if (!fat_chainends(rootcluster, DIR_MAX_BYTES)) {
        fattype = 0;
        return MOUNT_ROOT_CIRCLE;
    }
    return MOUNT_OK;
}

void fat_chainstart(FSChain* ch, uint32_t cluster) {
    ch->cluster = cluster;
    ch->start = 0;
    ch->links = 0;
    ch->loopmark = cluster;
    ch->run = 0;
}

uint32_t fat_chainrun;

bool fat_chainends(uint32_t cluster, uint32_t bytes) {
    uint32_t clusterbytes = secperclus * SECTOR;
    uint32_t needed = bytes / clusterbytes + (bytes % clusterbytes != 0);
    // A walk as long as the volume has clusters ends in fat_follow's own test, a chain longer
    // than that being a circle.
    uint32_t walk = needed < clusters / 3 ? 3 * needed : clusters + 1;
    FSChain ch;
    fat_chainstart(&ch, cluster);
    fat_chainrun = 0;
    uint32_t r = FAT_NEXT;
    while (ch.links < walk && (r = fat_follow(&ch)) == FAT_NEXT) {
        if (ch.cluster == ++cluster)
            fat_chainrun++;
        else
            cluster = 0;  // no cluster comes after 0: the run has ended
    }
    return r != FAT_BAD;
}

const uint8_t* fat_chainsector(FSChain* ch, uint32_t pos) {
    if (fattype == 0) return nullptr;
    if (ch->cluster == 0) return pos < rootentries * 32 ? fat_sector(rootstart + pos / SECTOR) : nullptr;
    uint32_t bytes = secperclus * SECTOR;
    uint32_t within = pos - ch->start;
    if (within >= bytes) {
        // The clusters known to follow in a row need no look at the FAT. A chain that had them
        // was walked to its end already, so the circle test has nothing to find after them.
        if (ch->run != 0) {
            ch->run--;
            ch->cluster++;
        } else if (fat_follow(ch) != FAT_NEXT) {
            return nullptr;
        }
        ch->start += bytes;
        within -= bytes;
    }
    if (!fat_validcluster(ch->cluster)) return nullptr;
    return fat_sector(datastart + (ch->cluster - 2) * secperclus + within / SECTOR);
}
