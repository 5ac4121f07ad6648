/* Integer work on arrays kept in the function's stack frame: the longest
 * common subsequence of two strings by dynamic programming over two rows, a
 * sieve of small primes and a histogram with prefix sums. */
#include "guest_io.h"

static volatile uint32_t seed = 12345;
static volatile int passes = 40;

enum { kLength = 1000, kSieve = 8192, kBuckets = 256 };

/* About 6 KB of arrays lives in this frame: two 1000-byte strings and two rows of 1001 uint16_t. */
__attribute__((noinline)) static uint32_t common_subsequence(uint32_t start) {
    uint8_t a[kLength], b[kLength];
    uint16_t previous[kLength + 1], current[kLength + 1];
    uint32_t x = start;
    for (int i = 0; i < kLength; ++i) {
        x = x * 1103515245u + 12345u;
        /* (x >> 16) % 4 picks from the four letters a to d, which makes matches frequent. */
        a[i] = (uint8_t)('a' + (x >> 16) % 4);
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)('a' + (x >> 16) % 4);
    }
    for (int j = 0; j <= kLength; ++j) previous[j] = 0;
    for (int i = 1; i <= kLength; ++i) {
        current[0] = 0;
        for (int j = 1; j <= kLength; ++j) {
            if (a[i - 1] == b[j - 1]) {
                /* Extends the diagonal entry on a match and otherwise takes the larger of the
                   entries above and to the left. uint16_t is enough because the length cannot
                   exceed 1000. */
                current[j] = (uint16_t)(previous[j - 1] + 1);
            } else {
                current[j] = previous[j] > current[j - 1] ? previous[j] : current[j - 1];
            }
        }
        /* Copies the new row into previous, so after the last row previous[kLength] holds the
           length for the whole strings. */
        for (int j = 0; j <= kLength; ++j) previous[j] = current[j];
    }
    return previous[kLength];
}

__attribute__((noinline)) static uint32_t sieve_and_histogram(uint32_t start) {
    uint8_t composite[kSieve];
    uint32_t counts[kBuckets];
    for (int i = 0; i < kSieve; ++i) composite[i] = 0;
    for (int i = 0; i < kBuckets; ++i) counts[i] = 0;
    uint32_t primes = 0, x = start;
    for (int i = 2; i < kSieve; ++i) {
        if (composite[i]) continue;
        ++primes;
        /* Marks every multiple starting at 2i; primes ends as the count of primes below 8192. */
        for (int j = i * 2; j < kSieve; j += i) composite[j] = 1;
    }
    for (int i = 0; i < 4 * kSieve; ++i) {
        x = x * 1664525u + 1013904223u;
        /* x >> 24 is 0 to 255, and XOR with a 0 or 1 flag stays in that range; each step adds i &
           7, which is 0 to 7. */
        counts[(x >> 24) ^ composite[i % kSieve]] += i & 7;
    }
    /* After the prefix sums, counts[255] is the total of all additions and counts[85] the total
       for buckets 0 to 85. */
    for (int i = 1; i < kBuckets; ++i) counts[i] += counts[i - 1];
    return primes + counts[kBuckets - 1] + counts[kBuckets / 3];
}

void guest_main(void) {
    uint64_t lcs = 0, sieve = 0;
    for (int pass = 0; pass < passes; ++pass) {
        /* seed is volatile, so each pass reads it again, and the argument changes with pass. */
        lcs += common_subsequence(seed + (uint32_t)pass);
        sieve += sieve_and_histogram(seed ^ (uint32_t)pass);
    }
    PRINT_RESULT("lcs", lcs);
    PRINT_RESULT("sieve", sieve);
}
