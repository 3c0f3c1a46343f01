#include "config.h"

// The linker script places this section at 0xBFC00BF0, the last 16 bytes of boot flash.
extern "C" __attribute__((used))
const uint32_t plover_config_words[4] = {DEVCFG3_VALUE, DEVCFG2_VALUE, DEVCFG1_VALUE, DEVCFG0_VALUE};
