/* Table-driven CRC-32 over a pseudo-random buffer. */
#include "guest_io.h"

/* CRC-32 lookup table: each entry is its byte shifted right eight times, XORed with the reflected
   CRC-32 polynomial whenever the bit shifted out was 1. */
static uint32_t table[256];
static uint8_t buffer[1 << 16];

void guest_main(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
        table[i] = value;
    }
    uint32_t seed = 12345;
    for (size_t i = 0; i < sizeof buffer; ++i) {
        seed = seed * 1103515245u + 12345u;
        /* Keeps bits 16 to 23 of the state, because the low bits of a power-of-two-modulus
           generator repeat quickly. */
        buffer[i] = (uint8_t)(seed >> 16);
    }
    uint64_t total = 0;
    for (int round = 0; round < 300; ++round) {
        /* Seeding each round with a different value keeps the 300 results from being identical. */
        uint32_t crc = ~(uint32_t)round;
        for (size_t i = 0; i < sizeof buffer; ++i) crc = table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
        total += ~crc;
    }
    PRINT_RESULT("crc", total);
}
