// The five file operations: mount, root-directory search, open and read.
#include "FSIO.h"

#include "fat.h"
#include "sdspi.h"

struct FSFILE {
    bool open;
    uint32_t size;
    uint32_t pos;
    uint32_t first;       // first cluster
    uint32_t chunkstart;  // file offset of the start of ch.cluster
    FatChain ch;
};

namespace {

constexpr uint32_t NAME_MAX_CHARS = 12;  // 8 + dot + 3

FSFILE fileslot;
uint32_t mountcount;  // which mount a search belongs to; 0 means none

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Turns "NAME.EXT" into the 11 characters of a directory entry, upper case and space padded.
// With `wild`, a "*" fills the rest of its part with "?", which matches any character; any
// characters after it in the same part are ignored. False for a name that cannot be an 8.3
// name: empty, longer than 12, a part too long, or a second dot.
bool entryform(const char* s, char out[11], bool wild) {
    for (int i = 0; i < 11; i++) out[i] = ' ';
    uint32_t pos = 0, limit = 8, len = 0;
    bool starred = false;
    for (; s[len] != 0; len++) {
        if (len >= NAME_MAX_CHARS) return false;
        char c = s[len];
        if (c == '.' && limit == 8) {
            if (pos == 0 && !starred) return false;
            pos = 8;
            limit = 11;
            starred = false;
        } else if (starred) {
            continue;
        } else if (wild && c == '*') {
            while (pos < limit) out[pos++] = '?';
            starred = true;
        } else {
            if (pos >= limit) return false;
            out[pos++] = upper(c);
        }
    }
    return len != 0 && (pos > 0 || starred);
}

bool matches(const uint8_t* entry, const char* form) {
    for (int i = 0; i < 11; i++) {
        char c = char(entry[DIR_Name + i]);
        if (i == 0 && uint8_t(c) == DIR_KANJI_E5) c = char(DIR_DELETED);
        if (form[i] != '?' && upper(c) != form[i]) return false;
    }
    return true;
}

// NAME.EXT without padding, upper case; no dot when the extension is blank.
void formatname(const uint8_t* entry, char* out) {
    int n = 0, last = -1;
    for (int i = 0; i < 8; i++)
        if (entry[DIR_Name + i] != ' ') last = i;
    for (int i = 0; i <= last; i++) out[n++] = upper(char(entry[DIR_Name + i]));
    if (n > 0 && uint8_t(out[0]) == DIR_KANJI_E5) out[0] = char(DIR_DELETED);
    last = -1;
    for (int i = 8; i < 11; i++)
        if (entry[DIR_Name + i] != ' ') last = i;
    if (last >= 0) {
        out[n++] = '.';
        for (int i = 8; i <= last; i++) out[n++] = upper(char(entry[DIR_Name + i]));
    }
    while (n < 13) out[n++] = 0;
}

bool isname(const uint8_t* entry) {
    return entry[DIR_Name] != DIR_DELETED && (entry[DIR_Attr] & ATTR_MASK) != ATTR_LONG_NAME;
}

void savepos(SearchRec* rec, const FatDirPos* pos) {
    rec->cluster = pos->ch.cluster;
    rec->links = pos->ch.links;
    rec->loopmark = pos->ch.loopmark;
    rec->index = pos->index;
}

// Looks for the next match from `pos` on (the entry at pos included) and fills rec with it.
// rec is left as it was if there is none.
int search(SearchRec* rec, FatDirPos pos, const char* form, uint8_t mask) {
    for (;;) {
        const uint8_t* e = fat_rootentry(&pos);
        if (!e || e[DIR_Name] == DIR_FREE) return -1;
        if (isname(e) && (e[DIR_Attr] & ~mask) == 0 && matches(e, form)) {
            formatname(e, rec->filename);
            rec->attributes = e[DIR_Attr];
            rec->filesize = ld32(e + DIR_FileSize);
            rec->timestamp = ld16(e + DIR_WrtDate) << 16 | ld16(e + DIR_WrtTime);
            rec->mount = mountcount;
            rec->attrmask = mask;
            for (int i = 0; i < 11; i++) rec->pattern[i] = form[i];
            savepos(rec, &pos);
            return 0;
        }
        if (!fat_rootnext(&pos)) return -1;
    }
}

}  // namespace

extern "C" {

int FSInit(void) {
    fileslot.open = false;
    fat_unmount();
    if (!sd_init() || !fat_mount()) return 0;
    if (++mountcount == 0) mountcount = 1;
    return 1;
}

int FindFirst(const char* pattern, unsigned int attr, SearchRec* rec) {
    char form[11];
    if (!rec || !pattern || !fat_mounted() || !entryform(pattern, form, true)) return -1;
    FatDirPos pos;
    fat_rootstart(&pos);
    return search(rec, pos, form, uint8_t(attr & ATTR_MASK));
}

int FindNext(SearchRec* rec) {
    if (!rec || !fat_mounted() || rec->mount != mountcount) return -1;
    FatDirPos pos;
    pos.ch.cluster = rec->cluster;
    pos.ch.links = rec->links;
    pos.ch.loopmark = rec->loopmark;
    pos.index = rec->index;
    if (!fat_rootnext(&pos)) return -1;
    char form[11];
    for (int i = 0; i < 11; i++) form[i] = rec->pattern[i];
    return search(rec, pos, form, rec->attrmask);
}

FSFILE* FSfopen(const char* name, const char* mode) {
    char form[11];
    if (!name || !mode || (mode[0] != 'r' && mode[0] != 'R')) return nullptr;
    if (fileslot.open || !fat_mounted() || !entryform(name, form, false)) return nullptr;
    FatDirPos pos;
    fat_rootstart(&pos);
    for (;;) {
        const uint8_t* e = fat_rootentry(&pos);
        if (!e || e[DIR_Name] == DIR_FREE) return nullptr;
        if (isname(e) && !(e[DIR_Attr] & ATTR_VOLUME) && matches(e, form)) {
            if (e[DIR_Attr] & ATTR_DIRECTORY) return nullptr;
            uint32_t first = ld16(e + DIR_FstClusLO);
            if (fat_is32()) first |= ld16(e + DIR_FstClusHI) << 16;
            uint32_t size = ld32(e + DIR_FileSize);
            // A chain in a circle would hand out the same clusters again as later parts of
            // the file; such a file is refused. A chain that breaks ends the read there.
            if (size != 0 && !fat_chainends(first)) return nullptr;
            fileslot.size = size;
            fileslot.first = first;
            fileslot.pos = 0;
            fileslot.chunkstart = 0;
            fat_chainstart(&fileslot.ch, first);
            fileslot.open = true;
            return &fileslot;
        }
        if (!fat_rootnext(&pos)) return nullptr;
    }
}

size_t FSfread(void* ptr, size_t size, size_t n, FSFILE* stream) {
    if (!ptr || size == 0 || stream != &fileslot || !fileslot.open || !fat_mounted()) return 0;
    FSFILE& f = fileslot;
    uint32_t want = n > UINT32_MAX / size ? UINT32_MAX : uint32_t(size * n);
    uint32_t left = f.size - f.pos;
    if (want > left) want = left;
    uint8_t* out = static_cast<uint8_t*>(ptr);
    uint32_t copied = 0;
    uint32_t clusterbytes = fat_clusterbytes();
    while (copied < want) {
        if (f.pos - f.chunkstart >= clusterbytes) {
            if (!fat_follow(&f.ch)) break;
            f.chunkstart += clusterbytes;
        }
        if (!fat_validcluster(f.ch.cluster)) break;
        uint32_t within = f.pos - f.chunkstart;
        const uint8_t* p = fat_sector(fat_clustersector(f.ch.cluster) + within / 512);
        if (!p) break;
        uint32_t at = within % 512;
        uint32_t chunk = 512 - at;
        if (chunk > want - copied) chunk = want - copied;
        for (uint32_t i = 0; i < chunk; i++) out[copied + i] = p[at + i];
        copied += chunk;
        f.pos += chunk;
    }
    return copied / size;
}

}  // extern "C"
