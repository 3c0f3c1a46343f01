// SD card file access: mount the card, search the root directory, open one file and read it.
// Read only. One open-file slot; FSInit mounts afresh each time and frees that slot.
//
//   FSInit()                      non-zero when the card is mounted
//   FindFirst(pattern, attr, rec) 0 with rec holding the first match, -1 if none or on a read error
//   FindNext(rec)                 0 with the next match, -1 when none is left (rec unchanged)
//   FSfopen(name, mode)           handle at position 0, or null
//   FSfread(ptr, size, n, stream) bytes copied / size (a partial item is copied but not counted)
#pragma once
#include <stddef.h>
#include <stdint.h>

// Attribute bits of a directory entry.
#define ATTR_READ_ONLY 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYSTEM 0x04
#define ATTR_VOLUME 0x08
#define ATTR_DIRECTORY 0x10
#define ATTR_ARCHIVE 0x20
#define ATTR_MASK 0x3F

// What a mount came to: MOUNT_OK, or why the card holds no volume that can be read.
enum MountResult : uint32_t {
    MOUNT_OK,
    MOUNT_NO_CARD,          // the card did not come up in SPI mode (no answer, never ready, refused)
    MOUNT_READ_ERROR,       // a sector the mount needs could not be read
    MOUNT_NO_SIGNATURE,     // sector 0, or the partition's first sector, lacks the 0x55 0xAA mark
    MOUNT_NOT_FAT_PARTITION,  // sector 0 is a partition table whose first partition is not of a FAT type
    MOUNT_BAD_BOOT_SECTOR,  // the boot sector's sizes do not describe a FAT volume that fits
    MOUNT_ROOT_CIRCLE,      // the FAT32 root directory's cluster chain runs in a circle
};

// The types of a first MBR partition that a volume is mounted from: FAT12 (0x01), FAT16 below
// 32 MB (0x04), FAT16 (0x06), FAT32 (0x0B), FAT32 with LBA (0x0C), FAT16 with LBA (0x0E). The
// volume's cluster count decides its FAT width, whatever the type says.
constexpr bool fat_partition_type(uint32_t type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

// FSInit with its reason: the card afresh, the file slot freed, the volume mounted.
MountResult FSmount();

extern "C" {

// A place on a cluster chain: the cluster, the offset along the chain at which it starts, the
// links followed to it and the cluster kept to notice a chain that runs in a circle, and how
// many clusters are known to follow this one in a row. Cluster 0 is the fixed root area of
// FAT12/16.
struct FSChain {
    uint32_t cluster;
    uint32_t start;
    uint32_t links;
    uint32_t loopmark;
    uint32_t run;
};

struct SearchRec {
    char filename[13];     // NAME.EXT, upper case, NUL-terminated
    uint8_t attributes;    // the entry's attribute byte
    uint32_t filesize;
    uint32_t timestamp;    // last-write date << 16 | last-write time
    // Where FindNext resumes: the search it belongs to and the root entry last reported.
    uint32_t mount;        // mount the search was started on (0: none)
    FSChain at;
    uint32_t entry;        // offset of that entry in the directory
    uint8_t attrmask;
    char pattern[11];      // the pattern in directory-entry form, '?' for any character
};

typedef struct FSFILE FSFILE;

int FSInit(void);
int FindFirst(const char* pattern, unsigned int attr, SearchRec* rec);
int FindNext(SearchRec* rec);
FSFILE* FSfopen(const char* name, const char* mode);
size_t FSfread(void* ptr, size_t size, size_t n, FSFILE* stream);

}  // extern "C"
