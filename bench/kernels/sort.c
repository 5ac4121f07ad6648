/* Quicksort through a comparison function pointer, repeated on fresh data. */
#include "guest_io.h"

typedef int (*compare_fn)(const int32_t *, const int32_t *);

static int32_t values[50000];

static int ascending(const int32_t *a, const int32_t *b) { return (*a > *b) - (*a < *b); }

static void sort(int32_t *items, long count, compare_fn compare) {
    /* Hoare partition. The pivot value itself stops both scans, so i and j stay in range. On exit,
       items[0..j] are no greater than the pivot and items[j+1..] no less. */
    while (count > 16) {
        int32_t pivot = items[count / 2];
        long i = 0, j = count - 1;
        for (;;) {
            while (compare(&items[i], &pivot) < 0) ++i;
            while (compare(&items[j], &pivot) > 0) --j;
            if (i >= j) break;
            int32_t t = items[i];
            items[i] = items[j];
            items[j] = t;
            ++i;
            --j;
        }
        /* Recurses on the left part and loops on the right part regardless of their sizes. */
        sort(items, j + 1, compare);
        items += j + 1;
        count -= j + 1;
    }
    /* Insertion sort handles only the final slice left by the loop, which has at most 16 elements;
       the left parts were sorted by the recursive calls. */
    for (long i = 1; i < count; ++i) {
        int32_t value = items[i];
        long k = i;
        while (k > 0 && compare(&items[k - 1], &value) > 0) {
            items[k] = items[k - 1];
            --k;
        }
        items[k] = value;
    }
}

void guest_main(void) {
    uint32_t seed = 7;
    uint64_t total = 0;
    for (int round = 0; round < 40; ++round) {
        for (long i = 0; i < 50000; ++i) {
            /* Xorshift with shifts 13, 17 and 5; a nonzero seed never becomes zero. */
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            values[i] = (int32_t)seed;
        }
        sort(values, 50000, ascending);
        /* round * 997 is at most 38883, and 49999 - round is at least 49960, so both indices are
           in range. */
        total += (uint32_t)values[round * 997] + (uint32_t)values[49999 - round];
    }
    PRINT_RESULT("sort", total);
}
