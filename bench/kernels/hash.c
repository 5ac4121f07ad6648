/* 64-bit multiplicative hashing and bit mixing over a buffer. */
#include "guest_io.h"

static uint64_t words[1 << 15];

/* Alternates xor-shifts, which move high bits down, with multiplies, which move low bits up, so
   every input bit affects every output bit. */
static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

void guest_main(void) {
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) words[i] = mix(i + 1);
    uint64_t total = 0;
    for (int round = 0; round < 300; ++round) {
        uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t)round;
        for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
            h = (h ^ words[i]) * 0x100000001b3ull;
            /* Rotates h left by 7, then adds the word shifted by h's low five bits (0 to 31), so
               each shift depends on the data. */
            h = (h << 7 | h >> 57) + (words[i] >> (h & 31));
        }
        total += mix(h);
    }
    PRINT_RESULT("hash", total);
}
