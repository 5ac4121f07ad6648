/* A generic quicksort of doubles whose comparator comes from a table of
 * function pointers indexed by a value the compiler cannot see. */
#include "guest_io.h"

typedef int (*compare_fn)(const void *, const void *);

enum { kCount = 40000 };
static double values[kCount];
static volatile int order = 0;

static int ascending(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    /* Returns -1, 0 or 1 without subtracting, so the result cannot overflow. */
    return (x > y) - (x < y);
}
static int descending(const void *a, const void *b) { return ascending(b, a); }
static int by_magnitude(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    x = x < 0 ? -x : x;
    y = y < 0 ? -y : y;
    return (x > y) - (x < y);
}
/* Since order is volatile, the index (order + round) % 3 is known only at run time, and the 18
   rounds go through all three comparators in turn. */
static compare_fn const comparators[] = {ascending, descending, by_magnitude};

/* Swaps byte by byte, so sort works for any element size. */
static void swap(char *a, char *b, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

__attribute__((noinline)) static void sort(char *base, size_t count, size_t size, compare_fn compare) {
    while (count > 1) {
        /* Moves the middle element to the end as the pivot. Elements that compare below it are
           gathered at the front, store counts them, and the pivot is then swapped into slot store. */
        char *pivot = base + (count / 2) * size;
        swap(pivot, base + (count - 1) * size, size);
        pivot = base + (count - 1) * size;
        size_t store = 0;
        for (size_t i = 0; i + 1 < count; ++i) {
            if (compare(base + i * size, pivot) < 0) swap(base + i * size, base + store++ * size, size);
        }
        swap(base + store * size, pivot, size);
        /* Recurses into the smaller side and loops on the larger, which bounds the depth by
           log2(count). For count 10 and store 3, it sorts 3 recursively and continues with base
           advanced by 4 and count 6. */
        if (store < count - store - 1) {
            sort(base, store, size, compare);
            base += (store + 1) * size;
            count -= store + 1;
        } else {
            sort(base + (store + 1) * size, count - store - 1, size, compare);
            count = store;
        }
    }
}

void guest_main(void) {
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    uint64_t total = 0;
    for (int round = 0; round < 18; ++round) {
        for (int i = 0; i < kCount; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            /* seed >> 11 keeps 53 bits, which are non-negative as int64_t; dividing by 2^52 gives
               values in [0, 2). */
            values[i] = (double)(int64_t)(seed >> 11) / 4503599627370496.0;
        }
        sort((char *)values, kCount, sizeof values[0], comparators[(order + round) % 3]);
        /* Index round * 101 is at most 1717, well below kCount. The last element depends on which
           comparator sorted this round. */
        total += (uint64_t)(int64_t)(values[round * 101] * 1e6) + (uint64_t)(int64_t)(values[kCount - 1] * 1e6);
    }
    PRINT_RESULT("qsort", total);
}
