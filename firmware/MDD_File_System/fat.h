// The FAT volume on the card: mount, the one sector buffer, cluster chains and the root
// directory. Every field read from the card is checked before it is used; a chain is never
// followed further than the volume has clusters, nor round a circle.
#pragma once
#include <stdint.h>

// Little-endian loads of on-disk fields.
inline uint32_t ld16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t ld32(const uint8_t* p) { return ld16(p) | ld16(p + 2) << 16; }

// Directory entry fields.
constexpr uint32_t DIR_Name = 0;        // 11 bytes: 8 name, 3 extension, space padded
constexpr uint32_t DIR_Attr = 11;
constexpr uint32_t DIR_FstClusHI = 20;
constexpr uint32_t DIR_WrtTime = 22;
constexpr uint32_t DIR_WrtDate = 24;
constexpr uint32_t DIR_FstClusLO = 26;
constexpr uint32_t DIR_FileSize = 28;
constexpr uint32_t DIR_EntrySize = 32;

constexpr uint8_t DIR_FREE = 0x00;      // first byte of a never-used entry: the directory ends
constexpr uint8_t DIR_DELETED = 0xE5;
constexpr uint8_t DIR_KANJI_E5 = 0x05;  // stands for a first character 0xE5
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

// Clears the mount and forgets the buffered sector.
void fat_unmount();
// Finds the volume (sector 0, or the first MBR partition of a FAT type) and checks its boot
// sector. False if there is none or it does not hold.
bool fat_mount();
bool fat_mounted();
bool fat_is32();

// The sector at a card address, through the one 512-byte buffer; null on a read error.
const uint8_t* fat_sector(uint32_t lba);

// Cluster numbers of data: 2 .. clusters + 1.
bool fat_validcluster(uint32_t c);
uint32_t fat_clustersector(uint32_t c);  // first sector of a valid cluster
uint32_t fat_clusterbytes();

// A walk along a cluster chain. fat_follow moves to the next cluster; false at the end of the
// chain, at a link that leads outside the data clusters (free, bad, reserved, out of range),
// after more links than the volume has clusters, at a circle, or on a read error.
struct FatChain {
    uint32_t cluster;
    uint32_t links;
    uint32_t loopmark;
};
void fat_chainstart(FatChain* ch, uint32_t cluster);
bool fat_follow(FatChain* ch);
// Walks a whole chain from `cluster`: false if it runs in a circle (or longer than the volume),
// or a read fails; a chain that ends at a broken link is not refused here, its reader stops there.
bool fat_chainends(uint32_t cluster);

// The root directory, entry by entry: the fixed area of FAT12/16 (ch.cluster 0) or the chain
// of FAT32. fat_rootentry gives the 32 bytes of the entry at the position, null past the end
// or on a read error; fat_rootnext moves on, false at the end or on a read error.
struct FatDirPos {
    FatChain ch;
    uint32_t index;
};
void fat_rootstart(FatDirPos* pos);
const uint8_t* fat_rootentry(const FatDirPos* pos);
bool fat_rootnext(FatDirPos* pos);
