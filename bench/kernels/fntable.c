/* Calls through a table of function pointers (an operation picked by the data
 * for every step) and small leaf functions called in a hot loop. */
#include "guest_io.h"

typedef uint32_t (*step_fn)(uint32_t, uint32_t);

/* Being volatile, the count is read at run time, so the compiler cannot fold either loop into a
   constant. */
static volatile uint32_t rounds = 6000000;

__attribute__((noinline)) static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
__attribute__((noinline)) static uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ (b << 3); }
/* Rotates left by b mod 32; the right shift uses -b & 31, so both counts stay in 0..31 and b = 0
   yields a | a = a, not a 32-bit shift. */
__attribute__((noinline)) static uint32_t op_rotate(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> (-b & 31)); }
__attribute__((noinline)) static uint32_t op_mul(uint32_t a, uint32_t b) { return a * (b | 1); }
__attribute__((noinline)) static uint32_t op_sub(uint32_t a, uint32_t b) { return b - a; }
__attribute__((noinline)) static uint32_t op_mix(uint32_t a, uint32_t b) { return (a ^ (a >> 13)) + b; }
__attribute__((noinline)) static uint32_t op_min(uint32_t a, uint32_t b) { return a < b ? a + 1 : b ^ a; }
__attribute__((noinline)) static uint32_t op_not(uint32_t a, uint32_t b) { return ~a + (b >> 7); }

__attribute__((noinline)) static uint32_t next_random(uint32_t x) { return x * 1103515245u + 12345u; }
__attribute__((noinline)) static int clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}
/* Counts bits in parallel: 2-bit sums, then 4-bit sums, then byte sums; the multiply adds the four
   bytes into the top byte. For 0xFF: 0xAA, then 0x44, then 0x08, then 0x08080808 >> 24 = 8. */
__attribute__((noinline)) static uint32_t popcount(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    return (((x + (x >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24;
}

__attribute__((noinline)) static uint32_t run_table(step_fn *table, uint32_t count) {
    uint32_t acc = 1, x = 7;
    for (uint32_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        /* x >> 29 is the top three bits, 0 to 7, so the table must hold eight entries. */
        acc = table[x >> 29](acc, x);
    }
    return acc;
}

__attribute__((noinline)) static uint64_t run_leaves(uint32_t count) {
    uint64_t sum = 0;
    uint32_t x = 3;
    for (uint32_t i = 0; i < count; ++i) {
        x = next_random(x);
        /* (x >> 16) - 20000 ranges from -20000 to 45535 before clamping. A negative clamp result
           wraps when cast to uint64_t, so the sum is taken mod 2^64. */
        sum += (uint64_t)clamp((int)(x >> 16) - 20000, -10000, 10000) + popcount(x);
    }
    return sum;
}

void guest_main(void) {
    step_fn table[8];
    table[0] = op_add;
    table[1] = op_xor;
    table[2] = op_rotate;
    table[3] = op_mul;
    table[4] = op_sub;
    table[5] = op_mix;
    table[6] = op_min;
    table[7] = op_not;
    PRINT_RESULT("table", run_table(table, rounds));
    PRINT_RESULT("leaves", run_leaves(rounds));
}
