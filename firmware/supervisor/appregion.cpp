// The application region: checksum of its image and the stored checksum word.
#include "board/board.h"
#include "supervisor/supervisor.h"

namespace {

constexpr uint32_t LANES = 0x00FF00FF;
constexpr uint32_t BLOCKWORDS = 128;  // words per block: each 16-bit lane stays below 65536

// The sum of the bytes of `n` words (n <= BLOCKWORDS) from processor address `a`, each byte
// taken as a signed 8-bit value. Flipping a byte's top bit turns its signed value v into the
// unsigned v + 128, so each word adds its four flipped bytes in two 16-bit lanes (bytes 0 and
// 2, bytes 1 and 3); the 128 each byte gained is taken off at the end.
uint32_t blocksum(uint32_t a, uint32_t n) {
    uint32_t lanes = 0;
#ifdef __clang__
#pragma clang loop unroll_count(8)
#endif
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w = board::flash_word(a + 4 * i) ^ 0x80808080u;
        lanes += (w & LANES) + ((w >> 8) & LANES);
    }
    return (lanes & 0xFFFF) + (lanes >> 16) - 512 * n;
}

}  // namespace

uint32_t appsum() {
    uint32_t sum = 0;
    const uint32_t end = APP_SUMWORD | 0x80000000u;
    for (uint32_t a = APP_BASE | 0x80000000u; a < end; a += 4 * BLOCKWORDS) {
        uint32_t n = (end - a) / 4;
        sum += blocksum(a, n < BLOCKWORDS ? n : BLOCKWORDS);
    }
    return sum;
}

uint32_t appsumword() { return board::flash_word(APP_SUMWORD | 0x80000000u); }
