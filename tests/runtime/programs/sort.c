/* Sorting through comparison functions passed by pointer. */
#include "guest_io.h"

typedef int (*compare_fn)(const void *, const void *);

static int64_t values[3000];

static int ascending(const void *a, const void *b) {
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    /* Returns -1, 0 or 1 from two comparisons, with no subtraction that could overflow. */
    return (x > y) - (x < y);
}
static int descending_low_bits(const void *a, const void *b) {
    /* Only the low 16 bits count, and the operands are swapped, so larger low bits sort first.
       Values with equal low bits compare equal. */
    int64_t x = *(const int64_t *)a & 0xffff, y = *(const int64_t *)b & 0xffff;
    return (y > x) - (y < x);
}

static void shell_sort(int64_t *items, long count, compare_fn compare) {
    /* Gaps halve from count/2 down to 1 (1500, 750, ..., 2, 1). The final gap-1 pass is a plain
       insertion sort, which leaves the array fully ordered. */
    for (long gap = count / 2; gap > 0; gap /= 2) {
        for (long i = gap; i < count; ++i) {
            int64_t value = items[i];
            long j = i;
            while (j >= gap && compare(&items[j - gap], &value) > 0) {
                items[j] = items[j - gap];
                j -= gap;
            }
            items[j] = value;
        }
    }
}

static uint64_t checksum(void) {
    uint64_t sum = 0;
    /* The sum depends on order: the same values in another order give another sum. */
    for (long i = 0; i < 3000; ++i) sum = sum * 31 + (uint64_t)values[i];
    return sum;
}

void guest_main(void) {
    static const compare_fn orders[] = {ascending, descending_low_bits};
    uint64_t seed = 5;
    for (int round = 0; round < 2; ++round) {
        for (long i = 0; i < 3000; ++i) {
            /* The seed carries over between rounds, so the second round sorts fresh values. */
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            values[i] = (int64_t)seed;
        }
        shell_sort(values, 3000, orders[round]);
        PRINT_RESULT("sorted", checksum());
    }
}
