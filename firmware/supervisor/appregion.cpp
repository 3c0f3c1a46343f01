// The application region: checksum of its image and the stored checksum word.
#include "board/board.h"
#include "supervisor/supervisor.h"

namespace {

constexpr uint32_t BLOCKWORDS = 128;  // words per block: each 16-bit lane stays below 65536
constexpr uint32_t BLOCKS = (APP_END - APP_BASE) / (4 * BLOCKWORDS);

// Flipping a byte's top bit turns its signed value v into the unsigned v + 128, so a word adds
// its four flipped bytes in two 16-bit lanes (bytes 0 and 2, bytes 1 and 3).
inline uint32_t lanes(uint32_t w, uint32_t flip, uint32_t mask) {
    w ^= flip;
    return (w & mask) + ((w >> 8) & mask);
}

// The signed byte sum of `words` words from their lane sums: the 128 each byte gained goes.
inline uint32_t fold(uint32_t l, uint32_t words) { return (l & 0xFFFF) + (l >> 16) - 512 * words; }

}  // namespace

// The whole region, checksum word included, in blocks of whole words; the checksum word's own
// bytes are taken off at the end.
uint32_t appsum() {
    const uint32_t flip = 0x80808080u;
    const uint32_t mask = 0x00FF00FFu;
    uint32_t sum = 0;
    uint32_t a = APP_BASE | 0x80000000u;
    for (uint32_t b = 0; b < BLOCKS; b++) {
        uint32_t l = 0;
        // Four words a step, the test at the bottom: two instructions of loop per 16 bytes.
        const uint32_t end = a + 4 * BLOCKWORDS;
        do {
            l += lanes(board::flash_word(a), flip, mask) + lanes(board::flash_word(a + 4), flip, mask) +
                 lanes(board::flash_word(a + 8), flip, mask) + lanes(board::flash_word(a + 12), flip, mask);
            a += 16;
        } while (a != end);
        sum += fold(l, BLOCKWORDS);
    }
    return sum - fold(lanes(appsumword(), flip, mask), 1);
}

