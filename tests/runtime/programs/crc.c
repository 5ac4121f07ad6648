/* CRC-32 with a table and with the CRC32 and CRC32C instructions. */
#include <arm_acle.h>

#include "guest_io.h"

static uint32_t table[256];
static uint8_t data[4096];

void guest_main(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        /* This builds the reflected table for polynomial 0xEDB88320, one entry per byte value. */
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
        table[i] = value;
    }
    uint32_t seed = 99;
    for (size_t i = 0; i < sizeof data; ++i) {
        /* A linear congruential step. Each data byte is taken from bits 16 to 23 of the seed. */
        seed = seed * 1103515245u + 12345u;
        data[i] = (uint8_t)(seed >> 16);
    }
    uint32_t crc = ~0u;
    /* The CRC starts at all ones and is inverted at the end, as in standard CRC-32. */
    for (size_t i = 0; i < sizeof data; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    PRINT_RESULT("table", ~crc);

    uint32_t b = ~0u, h = ~0u, w = ~0u, d = ~0u, cb = ~0u, cd = ~0u;
    /* The step of 8 means b, h and w consume only the first 1, 2 and 4 bytes of each 8-byte group,
       while cb uses byte i + 1. Each CRC therefore sees different data. */
    for (size_t i = 0; i < sizeof data; i += 8) {
        uint64_t word = 0;
        /* The word is assembled little-endian from the bytes, independent of how memory is read. */
        for (int k = 0; k < 8; ++k) word |= (uint64_t)data[i + k] << (8 * k);
        b = __crc32b(b, data[i]);
        h = __crc32h(h, (uint16_t)word);
        w = __crc32w(w, (uint32_t)word);
        d = __crc32d(d, word);
        cb = __crc32cb(cb, data[i + 1]);
        cd = __crc32cd(cd, word);
    }
    PRINT_RESULT("crc32b", b);
    PRINT_RESULT("crc32h", h);
    PRINT_RESULT("crc32w", w);
    PRINT_RESULT("crc32d", d);
    PRINT_RESULT("crc32cb", cb);
    PRINT_RESULT("crc32cd", cd);
}
