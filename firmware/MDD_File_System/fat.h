// The FAT volume on the card: mount, the sector buffer, cluster chains and the root directory.
// Every field read from the card is checked before it is used; a chain is never followed
// further than the volume has clusters, nor round a circle.
#pragma once
#include <stdint.h>

#include "FSIO.h"

// Little-endian loads of on-disk fields.
inline uint32_t ld16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t ld32(const uint8_t* p) { return ld16(p) | ld16(p + 2) << 16; }

// Directory entry fields.
constexpr uint32_t DIR_Attr = 11;
constexpr uint32_t DIR_FstClusHI = 20;
constexpr uint32_t DIR_WrtTime = 22;
constexpr uint32_t DIR_FstClusLO = 26;
constexpr uint32_t DIR_FileSize = 28;

constexpr uint8_t DIR_FREE = 0x00;      // first byte of a never-used entry: the directory ends
constexpr uint8_t DIR_DELETED = 0xE5;
constexpr uint8_t DIR_KANJI_E5 = 0x05;  // stands for a first character 0xE5
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

constexpr uint32_t SECTOR = 512;

// The mounted volume (fattype 0: none): 12, 16 or 32; its data clusters are 2 .. clusters + 1.
extern uint32_t fattype;
extern uint32_t clusters;
extern uint32_t secperclus;
extern uint32_t datastart;    // card address of cluster 2
extern uint32_t rootcluster;  // where the root directory starts: 0 (the fixed area) but for FAT32

// Brings the card up afresh and mounts the volume in sector 0, or in the first MBR partition
// of a FAT type, after its boot sector has been checked; the reason when the card does not come
// up, or there is no volume or it does not hold.
MountResult fat_mount();

// The most a directory holds: 65,536 entries of 32 bytes.
constexpr uint32_t DIR_MAX_BYTES = 65536 * 32;

// The one 512-byte sector buffer.
extern uint8_t secbuf[SECTOR];
// Bytes of the open file from its read position that the buffer holds; any other sector read
// into the buffer sets it to 0.
extern uint32_t fileahead;

inline bool fat_validcluster(uint32_t c) { return c - 2 < clusters; }

void fat_chainstart(FSChain* ch, uint32_t cluster);
// Moves to the next cluster: FAT_NEXT. FAT_END at the end of the chain or at a link that leads
// outside the data clusters (free, bad, reserved, out of range); FAT_BAD after more links than
// the volume has clusters, at a circle, or on a read error.
constexpr uint32_t FAT_NEXT = 0;
constexpr uint32_t FAT_END = 1;
constexpr uint32_t FAT_BAD = 2;
uint32_t fat_follow(FSChain* ch);
// Checks the chain from `cluster` of something that fills `bytes`: false if the walk finds it
// running in a circle, or a read fails. The walk ends at the end of the chain, or at the latest
// after three times the links those bytes need, by which the circle test has found any circle
// that brings a cluster back among the ones they need. A chain that ends at a broken link is
// not refused here, its reader stops there.
bool fat_chainends(uint32_t cluster, uint32_t bytes);
// How many clusters of the chain last checked so follow its first one in a row.
extern uint32_t fat_chainrun;

// The sector that holds byte `pos` along the chain (a file, the FAT32 root, or with cluster 0
// the fixed root area), moving on to the next cluster when pos has run past this one; pos
// never goes back before the cluster nor past the next one. Null past the end, on a broken
// link, when nothing is mounted or on a read error.
const uint8_t* fat_chainsector(FSChain* ch, uint32_t pos);

