/* Hashing, 64-bit and 32-bit division corners, and bit tricks. */
#include "guest_io.h"

/* volatile forces each value to be loaded at run time, so the divisions below are executed rather
   than folded into constants. */
static volatile int64_t signed_values[] = {0, 1, -1, 7, -7, 1000000007, -1000000007,
                                           INT64_MAX, INT64_MIN + 1, 0x123456789abcdefll};
/* INT64_MIN and -1 are both divisors, but INT64_MIN is absent from signed_values, so a / b never
   meets the overflowing INT64_MIN / -1. */
static volatile int64_t divisors[] = {1, -1, 2, -2, 3, 10, -10, 4096, INT64_MAX, INT64_MIN};

static uint64_t fnv1a(const uint8_t *data, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

static uint64_t reverse_bits(uint64_t x) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((x >> i) & 1) << (63 - i);
    return r;
}

void guest_main(void) {
    uint64_t quotients = 0, remainders = 0, narrow = 0;
    for (size_t i = 0; i < sizeof signed_values / sizeof signed_values[0]; ++i) {
        for (size_t j = 0; j < sizeof divisors / sizeof divisors[0]; ++j) {
            int64_t a = signed_values[i], b = divisors[j];
            /* Multiplying the running value by 3 and 5 makes the results depend on the order of
               the pairs, not just on the set of quotients. */
            quotients = quotients * 3 + (uint64_t)(a / b);
            remainders = remainders * 5 + (uint64_t)(a % b);
            uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
            quotients ^= ua / ub;
            remainders ^= ua % ub;
            int32_t a32 = (int32_t)a, b32 = (int32_t)b;
            /* Truncation can make b32 zero: INT64_MIN becomes 0. It also turns INT64_MAX into -1,
               so both the zero and the INT32_MIN / -1 cases are skipped. */
            if (b32 != 0 && !(a32 == INT32_MIN && b32 == -1)) narrow = narrow * 7 + (uint32_t)(a32 / b32);
            /* The low 32 bits of INT64_MIN are 0, so this guard skips that divisor. */
            if ((uint32_t)b != 0) narrow += (uint32_t)a / (uint32_t)b;
        }
    }
    PRINT_RESULT("quotients", quotients);
    PRINT_RESULT("remainders", remainders);
    PRINT_RESULT("narrow", narrow);

    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof signed_values / sizeof signed_values[0]; ++i) {
        /* Or-ing in 1 keeps x nonzero, since __builtin_clzll and __builtin_ctzll are undefined for
           0. */
        uint64_t x = (uint64_t)signed_values[i] | 1;
        bits = bits * 13 + (uint64_t)__builtin_clzll(x) + (uint64_t)__builtin_ctzll(x) * 64;
        /* x << 13 | x >> 51 is a left rotation by 13. */
        bits ^= __builtin_bswap64(x) ^ reverse_bits(x) ^ (x << 13 | x >> 51);
        bits += (uint32_t)(x >> 7) & 0x3ff;
        /* Shifting left by 20 and then arithmetically right by 44 yields bits 24 to 43 of x,
           sign-extended from bit 43. */
        bits += (uint64_t)((int64_t)(x << 20) >> 44);
        bits ^= __builtin_bswap32((uint32_t)x) + ((uint32_t)x >> 3 | (uint32_t)x << 29);
    }
    PRINT_RESULT("bits", bits);
    /* This hashes the raw little-endian bytes of all ten values. */
    PRINT_RESULT("hash", fnv1a((const uint8_t *)signed_values, sizeof signed_values));
}
