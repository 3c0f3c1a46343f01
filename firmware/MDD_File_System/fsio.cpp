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

FSFILE fileslot;
uint32_t mountcount;  // which mount a search belongs to; 0 means none

uint32_t upper(uint32_t c) { return c - 'a' < 26 ? c - 'a' + 'A' : c; }

// Character i of an entry's 11-character name, upper case, 0x05 standing for 0xE5 at the start.
inline __attribute__((always_inline)) uint32_t namechar(const uint8_t* entry, uint32_t i) {
    uint32_t c = entry[i];
    return i == 0 && c == DIR_KANJI_E5 ? DIR_DELETED : upper(c);
}

// Turns "NAME.EXT" into the 11 characters of a directory entry, upper case and space padded.
// With `wild`, a "*" fills the rest of its part with "?", which matches any character; any
// characters after it in the same part are ignored. False for a name that cannot be an 8.3
// name: empty, longer than 12, a part too long, or an empty name before the dot.
bool entryform(const char* s, char out[11], bool wild) {
    uint32_t pos = 0, limit = 8;
    do {
        out[pos] = ' ';
    } while (++pos != 11);
    pos = 0;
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

// Looks for the first entry from offset `pos` of the directory on (the one there included) that
// is a name, has no attribute bit outside `mask` and matches `form`; null if there is none.
// With a record, fills it with that entry and where it stands.
const uint8_t* search(SearchRec* rec, FSChain* at, uint32_t pos, const char* form, uint32_t mask) {
    for (;; pos += 32) {
        const uint8_t* e = fat_chainsector(at, pos);
        if (!e) return nullptr;
        e += pos % SECTOR;
        if (e[0] == DIR_FREE) return nullptr;
        uint32_t attr = e[DIR_Attr];
        if (e[0] == DIR_DELETED || (attr & ATTR_MASK) == ATTR_LONG_NAME || (attr & ~mask) != 0) continue;
        // Matched and written out as NAME.EXT without padding at once; the dot goes again when
        // no extension character follows it.
        char name[sizeof rec->filename];
        uint32_t i = 0, n = 0, end = 0;
        for (; i < 11; i++) {
            uint32_t c = namechar(e, i);
            if (form[i] != '?' && c != uint8_t(form[i])) break;
            if (i == 8) {
                n = end;
                name[n++] = '.';
            }
            name[n++] = char(c);
            if (c != ' ') end = n;
        }
        if (i < 11) continue;
        if (rec) {
            do {
                name[end] = 0;
            } while (++end != sizeof name);
            for (i = 0; i < sizeof name; i++) rec->filename[i] = name[i];
            rec->attributes = uint8_t(attr);
            rec->filesize = ld32(e + DIR_FileSize);
            rec->timestamp = ld32(e + DIR_WrtTime);  // the time, then the date above it
            rec->mount = mountcount;
            rec->at = *at;
            rec->entry = pos;
            rec->attrmask = uint8_t(mask);
            for (i = 0; i < 11; i++) rec->pattern[i] = form[i];
        }
        return e;
    }
}

// The first root entry that `name` (a pattern, with `wild`) and `mask` admit, as search
// gives it; null as well for a name that cannot be an 8.3 name or when nothing is mounted
// (the directory then has no entries).
const uint8_t* first(SearchRec* rec, const char* name, bool wild, uint32_t mask) {
    char form[11];
    if (!name || !entryform(name, form, wild)) return nullptr;
    FSChain at;
    fat_rootstart(&at);
    return search(rec, &at, 0, form, mask);
}

// FSfread sector by sector, from the card where the buffer does not hold the bytes.
__attribute__((noinline)) size_t readsectors(uint8_t* out, size_t size, size_t n, FSFILE* stream) {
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
        do {
            *out++ = p[at++];
            f.pos++;
        } while (out != end && at < SECTOR);
        fileahead = SECTOR - at < f.size - f.pos ? SECTOR - at : f.size - f.pos;
    }
    return (want - uint32_t(end - out)) / size;
}

}  // namespace

extern "C" {

int FSInit(void) {
    fileslot.open = 0;
    if (!fat_mount()) return 0;
    if (++mountcount == 0) mountcount = 1;
    return 1;
}

int FindFirst(const char* pattern, unsigned int attr, SearchRec* rec) {
    return rec && first(rec, pattern, true, attr & ATTR_MASK) ? 0 : -1;
}

int FindNext(SearchRec* rec) {
    if (!rec || rec->mount != mountcount) return -1;
    FSChain at = rec->at;
    return search(rec, &at, rec->entry + 32, rec->pattern, rec->attrmask) ? 0 : -1;
}

FSFILE* FSfopen(const char* name, const char* mode) {
    FSFILE& f = fileslot;
    if (!mode || (mode[0] | 0x20) != 'r' || f.open) return nullptr;
    // Any entry of that name but the volume label; a directory is not opened.
    const uint8_t* e = first(nullptr, name, false, 0xFF & ~ATTR_VOLUME);
    if (!e || (e[DIR_Attr] & ATTR_DIRECTORY)) return nullptr;
    uint32_t first = ld16(e + DIR_FstClusLO);
    if (fattype == 32) first |= ld16(e + DIR_FstClusHI) << 16;
    first |= first == 0;  // no cluster: not the fixed root either
    f.size = ld32(e + DIR_FileSize);
    // A chain in a circle would hand out the same clusters again as later parts of the file;
    // such a file is refused. A chain that breaks ends the read there.
    if (f.size != 0 && !fat_chainends(first)) return nullptr;
    f.pos = 0;
    fat_chainstart(&f.ch, first);
    f.open = 1;
    return &f;
}

size_t FSfread(void* ptr, size_t size, size_t n, FSFILE* stream) {
    FSFILE& f = fileslot;
    uint8_t* out = static_cast<uint8_t*>(ptr);
    // The common case, kept short: one item that the buffer already holds.
    if (n == 1 && size - 1 < fileahead && stream == &f && out) {
        const uint8_t* p = secbuf + f.pos % SECTOR;
        f.pos += size;
        fileahead -= size;
        do {
            *out++ = *p++;
        } while (--size != 0);
        return 1;
    }
    return readsectors(out, size, n, stream);
}

}  // extern "C"
