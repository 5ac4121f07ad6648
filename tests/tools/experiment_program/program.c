// A small program for the experiment's end-to-end tests: integer arithmetic,
// loops, recursion, a switch that becomes a jump table, byte and half-word
// memory, and scalar floating point. It is built twice: as the guest's `main`
// module and as a Linux AArch64 program run under qemu-aarch64 as the reference.
typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;

// Writes `length` bytes of `text` to standard output (guest_io.S, linux_io.S).
void out_write(const char* text, u64 length);

#define NOINLINE __attribute__((noinline, visibility("hidden")))

static u64 length_of(const char* text) {
    u64 n = 0;
    while (text[n] != 0) ++n;
    return n;
}

NOINLINE void print(const char* text) { out_write(text, length_of(text)); }

NOINLINE void print_number(i64 value) {
    char digits[24];
    int at = 23;
    digits[at] = 0;
    const int negative = value < 0;
    u64 rest = negative ? 0 - (u64)value : (u64)value;
    do {
        digits[--at] = (char)('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative) digits[--at] = '-';
    print(digits + at);
}

NOINLINE void print_line(const char* label, i64 value) {
    print(label);
    print(" ");
    print_number(value);
    print("\n");
}

NOINLINE i64 operate(int op, i64 a, i64 b) {
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return b != 0 ? a / b : 0;
    case 4: return a << (b & 63);
    case 5: return a >> (b & 63);
    case 6: return a ^ ~b;
    case 7: return (i64)((u64)a >> (b & 63));
    case 8: return a % (b | 1);
    default: return -1;
    }
}

NOINLINE u64 fibonacci(u32 n) { return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2); }

static unsigned char bytes[64];
static short halves[16];

NOINLINE i64 memory_mix(void) {
    for (int i = 0; i < 64; ++i) bytes[i] = (unsigned char)(i * 37 + 11);
    for (int i = 0; i < 16; ++i) halves[i] = (short)(i * -1234);
    i64 sum = 0;
    for (int i = 0; i < 64; ++i) sum += (signed char)bytes[i];
    for (int i = 0; i < 16; ++i) sum = sum * 3 + halves[i];
    return sum;
}

NOINLINE i64 bits_mix(u64 x) {
    u64 r = __builtin_clzll(x | 1) + __builtin_ctzll(x | 0x8000);
    r ^= __builtin_bswap64(x) >> 7;
    r += (x >> 13) & 0x3ff;
    r += (u32)(x * 2654435761u);
    return (i64)(r % 1000003);
}

NOINLINE i64 float_mix(i64 x) {
    double d = (double)x * 1.5 + 0.25;
    float f = (float)d / 3.0f;
    double root = __builtin_sqrt(d < 0 ? -d : d);
    return (i64)(d * 2.0) + (i64)f + (i64)(root * 100.0) + (d > 10.0 ? 1 : 0);
}

NOINLINE int program_entry(void) {
    print("experiment program\n");
    for (int op = 0; op < 10; ++op) print_line("operate", operate(op, 1000 - op * 77, op + 3));
    print_line("fibonacci", (i64)fibonacci(20));
    print_line("memory", memory_mix());
    print_line("bits", bits_mix(0x0123456789abcdefUL));
    print_line("float", float_mix(37));
    print_line("float", float_mix(-12345));
    return 7;
}
