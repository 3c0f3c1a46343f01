// The application region: checksum of its image and the stored checksum word.
#include "board/board.h"
#include "supervisor/supervisor.h"

uint32_t appsum() {
    uint32_t sum = 0;
    for (uint32_t a = APP_BASE | 0x80000000u; a < (APP_SUMWORD | 0x80000000u); a++)
        sum += uint32_t(int32_t(int8_t(board::flash_byte(a))));
    return sum;
}

uint32_t appsumword() { return board::flash_word(APP_SUMWORD | 0x80000000u); }
