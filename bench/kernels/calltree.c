/* Recursion that keeps several values live across its calls: a binary tree of
 * calls mixing four values, the towers of Hanoi with their three pegs, and
 * Ackermann's function. */
#include "guest_io.h"

static volatile uint32_t tree_depth = 21;
static volatile int hanoi_discs = 22;
static volatile uint64_t ackermann_n = 9;

__attribute__((noinline)) static uint64_t tree(uint32_t depth, uint64_t seed, uint64_t salt, uint64_t weight) {
    if (depth == 0) return (seed ^ salt) * 0x9e3779b97f4a7c15ull + weight;
    const uint64_t left = tree(depth - 1, seed * 3 + 1, salt ^ depth, weight + 1);
    const uint64_t right = tree(depth - 1, seed * 5 + 7, salt + left, weight ^ left);
    return left ^ (right + seed + salt * depth + weight);
}

__attribute__((noinline)) static uint64_t hanoi(int discs, int from, int to, int via, uint64_t trace) {
    if (discs == 0) return trace;
    trace = hanoi(discs - 1, from, via, to, trace);
    trace = trace * 31 + (uint64_t)(from * 3 + to) + (uint64_t)discs;
    return hanoi(discs - 1, via, to, from, trace);
}

__attribute__((noinline)) static uint64_t ackermann(uint64_t m, uint64_t n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

void guest_main(void) {
    PRINT_RESULT("tree", tree(tree_depth, 1, 2, 3));
    PRINT_RESULT("hanoi", hanoi(hanoi_discs, 0, 2, 1, 0));
    PRINT_RESULT("ackermann", ackermann(2, 3000) + ackermann(3, ackermann_n));
}
