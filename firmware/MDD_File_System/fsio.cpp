// The five file operations: mount, root-directory search, open and read.
#include "FSIO.h"

#include "fat.h"

struct FSFILE {
    uint32_t open;
    uint32_t size;
    uint32_t pos;
    FSChain ch;
};

namespace {

constexpr uint32_t NAME_MAX_CHARS = 12;  // 8 + dot + 3
constexpr uint32_t STARRED = 12;         // entryform's place once a "*" has filled its part
constexpr uint32_t NO_CLUSTER = 1;       // no data cluster has this number

FSFILE fileslot;
uint32_t mountcount;  // which mount a search belongs to; 0 means none

uint32_t upper(uint32_t c) { return c - 'a' < 26 ? c - 'a' + 'A' : c; }

// Character i of an entry's 11-character name, upper case, 0x05 standing for 0xE5 at the start.
uint32_t namechar(const uint8_t* entry, uint32_t i) {
    uint32_t c = entry[i];
    return i == 0 && c == DIR_KANJI_E5 ? DIR_DELETED : upper(c);
}

// Turns "NAME.EXT" into the 11 characters of a directory entry, upper case and space padded.
// With `wild`, a "*" fills the rest of its part with "?", which matches any character; any
// characters after it in the same part are ignored. False for a name that cannot be an 8.3
// name: empty, longer than 12, a part too long, or an empty name before the dot.
bool entryform(const char* s, char out[11], bool wild) {
    for (uint32_t i = 0; i < 11; i++) out[i] = ' ';
    uint32_t pos = 0, limit = 8;
    for (uint32_t len = 0; s[len] != 0; len++) {
        uint32_t c = uint8_t(s[len]);
        if (len >= NAME_MAX_CHARS) return false;
        if (c == '.' && limit == 8) {
            if (pos == 0) return false;
            pos = 8;
            limit = 11;
        } else if (pos <= limit) {  // past the limit: after a "*"
            if (wild && c == '*') {
                while (pos < limit) out[pos++] = '?';
                pos = STARRED;
            } else {
                if (pos == limit) return false;
                out[pos++] = char(upper(c));
            }
        }
    }
    return pos != 0;
}

// The search under way: FindFirst and FindNext work on it and copy it out to the caller's
// record when they have found an entry; FSfopen's lookup uses it too.
SearchRec cur;

// Moves cur on to the first entry from cur.entry on (the one there included) that is a name,
// has no attribute bit outside cur.attrmask and matches cur.pattern, and fills in its name,
// attributes, size and time; null if there is none. A directory ends at its first never-used
// entry, or at the most entries a directory holds.
const uint8_t* search() {
    for (; cur.entry < DIR_MAX_BYTES; cur.entry += 32) {
        const uint8_t* e = fat_chainsector(&cur.at, cur.entry);
        if (!e) return nullptr;
        e += cur.entry % SECTOR;
        if (e[0] == DIR_FREE) return nullptr;
        uint32_t attr = e[DIR_Attr];
        if (e[0] == DIR_DELETED || (attr & ATTR_MASK) == ATTR_LONG_NAME || (attr & ~cur.attrmask) != 0) continue;
        // Matched and written out as NAME.EXT without padding at once; the dot goes again when
        // no extension character follows it.
        char* name = cur.filename;
        uint32_t i = 0, n = 0, end = 0;
        for (; i < 11; i++) {
            uint32_t c = namechar(e, i);
            if (cur.pattern[i] != '?' && c != uint8_t(cur.pattern[i])) break;
            if (i == 8) {
                n = end;
                name[n++] = '.';
            }
            name[n++] = char(c);
            if (c != ' ') end = n;
        }
        if (i < 11) continue;
        for (; end < sizeof cur.filename; end++) name[end] = 0;
        cur.attributes = uint8_t(attr);
        cur.filesize = ld32(e + DIR_FileSize);
        cur.timestamp = ld32(e + DIR_WrtTime);  // the time, then the date above it
        return e;
    }
    return nullptr;
}

// The first root entry that `name` (a pattern, with `wild`) and `mask` admit, as search gives
// it; null as well for a name that cannot be an 8.3 name or when nothing is mounted (the
// directory then has no entries).
const uint8_t* first(const char* name, bool wild, uint32_t mask) {
    if (!name || !entryform(name, cur.pattern, wild)) return nullptr;
    cur.attrmask = uint8_t(mask);
    cur.mount = mountcount;
    cur.entry = 0;
    fat_chainstart(&cur.at, rootcluster);  // 0 but for FAT32
    return search();
}

// Copies one record to another, byte by byte.
void copyrec(SearchRec* to, const SearchRec* from) {
    for (uint32_t i = 0; i < sizeof(SearchRec); i++) reinterpret_cast<char*>(to)[i] = reinterpret_cast<const char*>(from)[i];
}

// FSfread sector by sector, from the card where the buffer does not hold the bytes.
size_t readsectors(uint8_t* out, size_t size, size_t n, FSFILE* stream) {
    FSFILE& f = fileslot;
    if (!out || size == 0 || stream != &f || !f.open) return 0;
    uint32_t want;
    if (__builtin_mul_overflow(size, n, &want)) want = UINT32_MAX;
    if (want > f.size - f.pos) want = f.size - f.pos;
    uint8_t* end = out + want;
    while (out != end) {
        uint32_t at = f.pos % SECTOR;
        const uint8_t* p = fat_chainsector(&f.ch, f.pos);
        if (!p) break;
        for (; out != end && at < SECTOR; at++) {
            *out++ = p[at];
            f.pos++;
        }
        fileahead = SECTOR - at < f.size - f.pos ? SECTOR - at : f.size - f.pos;
    }
    return (want - uint32_t(end - out)) / size;
}

}  // namespace

MountResult FSmount() {
    fileslot.open = 0;
    // A new mount, whether it succeeds or not: no earlier search goes on.
    mountcount++;
    if (mountcount == 0) mountcount = 1;
    return fat_mount();
}

extern "C" {

int FSInit(void) { return FSmount() == MOUNT_OK; }

int FindFirst(const char* pattern, unsigned int attr, SearchRec* rec) {
    if (!rec || !first(pattern, true, attr & ATTR_MASK)) return -1;
    copyrec(rec, &cur);
    return 0;
}

int FindNext(SearchRec* rec) {
    if (!rec || rec->mount != mountcount) return -1;
    copyrec(&cur, rec);
    cur.entry += 32;
    if (!search()) return -1;
    copyrec(rec, &cur);
    return 0;
}

FSFILE* FSfopen(const char* name, const char* mode) {
    FSFILE& f = fileslot;
    if (!mode || (mode[0] | 0x20) != 'r' || f.open) return nullptr;
    // Any entry of that name but the volume label; a directory is not opened.
    const uint8_t* e = first(name, false, 0xFF & ~ATTR_VOLUME);
    if (!e || (e[DIR_Attr] & ATTR_DIRECTORY)) return nullptr;
    uint32_t first = ld16(e + DIR_FstClusLO);
    if (fattype == 32) first |= ld16(e + DIR_FstClusHI) << 16;
    if (first == 0) first = NO_CLUSTER;  // not the fixed root either
    f.size = cur.filesize;
    // A chain in a circle would hand out the same clusters again as later parts of the file;
    // such a file is refused. A chain that breaks ends the read there. Only the clusters the
    // file's size needs are looked at.
    if (f.size != 0 && !fat_chainends(first, f.size)) return nullptr;
    f.pos = 0;
    fat_chainstart(&f.ch, first);
    f.ch.run = fat_chainrun;  // of an earlier walk when the file is empty: no read goes that far
    f.open = 1;
    return &f;
}

size_t FSfread(void* ptr, size_t size, size_t n, FSFILE* stream) {
    FSFILE& f = fileslot;
    uint8_t* out = static_cast<uint8_t*>(ptr);
    // The common case, kept short: one item that the buffer already holds.
    if (n == 1 && size != 0 && size <= fileahead && stream == &f && out) {
        const uint8_t* p = secbuf + f.pos % SECTOR;
        const uint8_t* end = p + size;
        f.pos += size;
        fileahead -= size;
        while (p != end) *out++ = *p++;
        return 1;
    }
    return readsectors(out, size, n, stream);
}

}  // extern "C"
