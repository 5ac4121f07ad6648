/* Naive recursion: Fibonacci by two calls per level, and n-queens by
 * backtracking with one call per placed queen. */
#include "guest_io.h"

static volatile uint32_t fib_argument = 36;
static volatile int queens_size = 12;

__attribute__((noinline)) static uint64_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static uint64_t queens(int size, int row, uint32_t columns, uint32_t left,
                                                 uint32_t right) {
    if (row == size) return 1;
    uint64_t found = 0;
    /* free marks the columns in this row not attacked by any queen. The mask keeps size bits, so
       size must be below 32. */
    uint32_t free = ~(columns | left | right) & ((1u << size) - 1);
    while (free != 0) {
        /* Isolates the lowest set bit: for free = 0b0110, bit = 0b0010. */
        const uint32_t bit = free & (0u - free);
        free ^= bit;
        /* Diagonal attacks move one column per row; bits shifted past size are removed by the next
           row's mask. */
        found += queens(size, row + 1, columns | bit, (left | bit) << 1, (right | bit) >> 1);
    }
    return found;
}

void guest_main(void) {
    PRINT_RESULT("fib", fib(fib_argument));
    uint64_t solutions = 0;
    /* All four rounds count the same board, so the total is four times the solution count. */
    for (int round = 0; round < 4; ++round) solutions += queens(queens_size, 0, 0, 0, 0);
    PRINT_RESULT("queens", solutions);
}
