/* Output and exit for the test programs and benchmark kernels, in three builds of the same
 * source: the guest module (svc #0x27 writes x1 bytes at x0, svc #0x7 exits),
 * a static Linux AArch64 program for qemu-aarch64, and a native host program. */
#ifndef GUEST_IO_H
#define GUEST_IO_H

#include <stddef.h>
#include <stdint.h>

#if defined(KERNEL_HOST)
#include <unistd.h>
static void out(const char *text, size_t length) { (void)!write(1, text, length); }
static void quit(long code) { _exit((int)code); }
#elif defined(KERNEL_LINUX)
static void out(const char *text, size_t length) {
    register long x0 __asm__("x0") = 1;
    register const char *x1 __asm__("x1") = text;
    register size_t x2 __asm__("x2") = length;
    register long x8 __asm__("x8") = 64;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
}
static void quit(long code) {
    register long x0 __asm__("x0") = code;
    register long x8 __asm__("x8") = 94;
    __asm__ volatile("svc #0" : : "r"(x0), "r"(x8) : "memory");
    for (;;) {
    }
}
#else
static void out(const char *text, size_t length) {
    register const char *x0 __asm__("x0") = text;
    register size_t x1 __asm__("x1") = length;
    __asm__ volatile("svc #0x27" : : "r"(x0), "r"(x1) : "memory");
}
static void quit(long code) {
    register long x0 __asm__("x0") = code;
    __asm__ volatile("svc #0x7" : : "r"(x0) : "memory");
    for (;;) {
    }
}
#endif

static void print_result(const char *label, size_t label_length, uint64_t value) {
    char buffer[32];
    size_t at = sizeof buffer;
    buffer[--at] = '\n';
    do {
        buffer[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out(label, label_length);
    out(buffer + at, sizeof buffer - at);
}

#define PRINT_RESULT(label, value) print_result(label " ", sizeof(label), (value))

void guest_main(void);

#if defined(KERNEL_HOST)
int main(void) {
    guest_main();
    return 0;
}
#elif defined(KERNEL_LINUX)
void _start(void) {
    guest_main();
    quit(0);
}
#elif defined(GUEST_START_WITHOUT_UNWIND_RECORD)
/* The same start routine written without an unwind record, as some modules have
 * it: nothing but the module's first branch leads to it. */
__asm__(".text\n"
        ".global module_entry\n"
        ".hidden module_entry\n"
        ".type module_entry, %function\n"
        "module_entry:\n"
        "    bl guest_main\n"
        "    mov x0, #0\n"
        "    svc #0x7\n"
        "    b .\n");
#else
void module_entry(void) {
    guest_main();
    quit(0);
}
#endif

#endif
