/* A switch-heavy byte-code interpreter and recursive functions. */
#include "guest_io.h"

enum { PUSH, ADD, SUB, MUL, DUP, SWAP, JNZ, DEC, DROP, XOR, SHR, AND, OR, NEG, HALT };

/* Two pushes set an accumulator of 0 and a counter of 50. Bytes 4 to 31 form the loop body, which
   reworks the accumulator and counts down, so the body runs 50 times and the stack is never more
   than four deep. */
static const uint8_t program[] = {
    PUSH, 0, PUSH, 50,
    SWAP, PUSH, 3, MUL, PUSH, 7, XOR, PUSH, 1, SHR, PUSH, 255, OR, NEG, PUSH, 11, AND, PUSH, 2, ADD,
    PUSH, 1, SUB, SWAP,
    DEC, DUP, JNZ, 4,
    DROP, HALT,
};

static uint64_t run(uint64_t seed) {
    uint64_t stack[16];
    int top = 0;
    size_t pc = 0;
    stack[top++] = seed;
    for (;;) {
        switch (program[pc++]) {
        case PUSH: stack[top++] = program[pc++]; break;
        case ADD: --top; stack[top - 1] += stack[top]; break;
        case SUB: --top; stack[top - 1] -= stack[top]; break;
        case MUL: --top; stack[top - 1] *= stack[top]; break;
        case DUP: stack[top] = stack[top - 1]; ++top; break;
        case SWAP: { uint64_t t = stack[top - 1]; stack[top - 1] = stack[top - 2]; stack[top - 2] = t; break; }
        /* The target is an absolute byte index into program. The tested value is popped whether or
           not the jump is taken. */
        case JNZ: { uint8_t target = program[pc++]; if (stack[--top] != 0) pc = target; break; }
        case DEC: stack[top - 1] -= 1; break;
        case DROP: --top; break;
        case XOR: --top; stack[top - 1] ^= stack[top]; break;
        /* This is not a plain shift: it gives the shifted value plus five times the unshifted one,
           so 10 shifted by 1 gives 5 + 50 = 55. */
        case SHR: --top; stack[top - 1] = (stack[top - 1] >> stack[top]) + stack[top - 1] * 5; break;
        case AND: --top; stack[top - 1] &= stack[top]; break;
        case OR: --top; stack[top - 1] |= stack[top]; break;
        case NEG: stack[top - 1] = -stack[top - 1]; break;
        /* HALT, and any other byte, ends the run with the top of the stack plus the bottom entry,
           which is the seed. */
        default: return stack[top - 1] + stack[0];
        }
    }
}

static uint64_t fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static uint64_t ackermann(uint64_t m, uint64_t n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

void guest_main(void) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < 300; ++i) total += run(i);
    PRINT_RESULT("interp", total);
    /* fib(22) is 17711, reached through exponentially many calls. */
    PRINT_RESULT("fib", fib(22));
    /* ackermann(2, n) equals 2n + 3, so this prints 603 after deep recursion. */
    PRINT_RESULT("ackermann", ackermann(2, 300));
}
