/* The kit's C run time: the memory functions that compilers call for struct copies, array
 * initialisers and comparisons (they emit these calls even at -O0 and with -ffreestanding),
 * strlen, and the 64-bit division helpers the MIPS32 compiler calls for uint64_t / and %.
 * Plain byte loops, word at a time where both pointers allow it. */
#include <stddef.h>
#include <stdint.h>

void* memset(void* s, int c, size_t n) {
    uint8_t* p = (uint8_t*)s;
    uint8_t v = (uint8_t)c;
    while (n && ((uintptr_t)p & 3)) *p++ = v, n--;
    uint32_t w = v * 0x01010101u;
    for (; n >= 4; n -= 4, p += 4) *(uint32_t*)p = w;
    while (n--) *p++ = v;
    return s;
}

void* memcpy(void* __restrict d, const void* __restrict s, size_t n) {
    uint8_t* dp = (uint8_t*)d;
    const uint8_t* sp = (const uint8_t*)s;
    if ((((uintptr_t)dp ^ (uintptr_t)sp) & 3) == 0) {
        while (n && ((uintptr_t)dp & 3)) *dp++ = *sp++, n--;
        for (; n >= 4; n -= 4, dp += 4, sp += 4) *(uint32_t*)dp = *(const uint32_t*)sp;
    }
    while (n--) *dp++ = *sp++;
    return d;
}

void* memmove(void* d, const void* s, size_t n) {
    uint8_t* dp = (uint8_t*)d;
    const uint8_t* sp = (const uint8_t*)s;
    if (dp <= sp || dp >= sp + n) return memcpy(d, s, n);
    while (n--) dp[n] = sp[n];  /* overlapping, destination above: from the end */
    return d;
}

int memcmp(const void* a, const void* b, size_t n) {
    const uint8_t* x = (const uint8_t*)a;
    const uint8_t* y = (const uint8_t*)b;
    for (; n; n--, x++, y++)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

/* 64-bit division by shift and subtract; a zero divisor gives the all-ones quotient. */
static uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t* rem) {
    uint64_t q = 0, r = 0;
    if (d == 0) {
        if (rem) *rem = n;
        return ~(uint64_t)0;
    }
    for (int i = 63; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1);
        if (r >= d) {
            r -= d;
            q |= (uint64_t)1 << i;
        }
    }
    if (rem) *rem = r;
    return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d) { return udivmod64(n, d, 0); }

uint64_t __umoddi3(uint64_t n, uint64_t d) {
    uint64_t r;
    udivmod64(n, d, &r);
    return r;
}

int64_t __divdi3(int64_t n, int64_t d) {
    int neg = (n < 0) != (d < 0);
    uint64_t q = udivmod64(n < 0 ? 0 - (uint64_t)n : (uint64_t)n, d < 0 ? 0 - (uint64_t)d : (uint64_t)d, 0);
    return neg ? (int64_t)(0 - q) : (int64_t)q;
}

int64_t __moddi3(int64_t n, int64_t d) {
    uint64_t r;
    udivmod64(n < 0 ? 0 - (uint64_t)n : (uint64_t)n, d < 0 ? 0 - (uint64_t)d : (uint64_t)d, &r);
    return n < 0 ? (int64_t)(0 - r) : (int64_t)r;
}
