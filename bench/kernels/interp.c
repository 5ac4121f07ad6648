/* A small stack-machine interpreter: a switch over byte codes in a loop. */
#include "guest_io.h"

/* Opcodes are 0 to 11 in declaration order; HALT, or any other unlisted byte, reaches the default
   case and ends the run. */
enum { PUSH, ADD, SUB, MUL, DUP, SWAP, JNZ, DEC, DROP, XOR, SHR, HALT };

/* Stack is [seed, acc, counter]. The body at index 4 turns acc into ((acc*3 ^ 7) >> 1) + (acc*3 ^
   7)*5 and decrements counter; JNZ pops the copy and loops 200 times. DROP then leaves acc on top. */
static const uint8_t program[] = {
    PUSH, 0, PUSH, 200,                      /* acc, counter */
    /* loop at 4: */ SWAP, PUSH, 3, MUL, PUSH, 7, XOR, PUSH, 1, SHR, SWAP, DEC, DUP, JNZ, 4,
    DROP, HALT,
};

static uint64_t run(uint64_t seed) {
    /* The stack peaks at four slots ([seed, counter, acc, operand]); nothing checks bounds. */
    uint64_t stack[16];
    int top = 0;
    size_t pc = 0;
    stack[top++] = seed;
    for (;;) {
        uint8_t op = program[pc++];
        switch (op) {
        case PUSH: stack[top++] = program[pc++]; break;
        case ADD: --top; stack[top - 1] += stack[top]; break;
        case SUB: --top; stack[top - 1] -= stack[top]; break;
        case MUL: --top; stack[top - 1] *= stack[top]; break;
        case DUP: stack[top] = stack[top - 1]; ++top; break;
        case SWAP: { uint64_t t = stack[top - 1]; stack[top - 1] = stack[top - 2]; stack[top - 2] = t; break; }
        case JNZ: { uint8_t target = program[pc++]; if (stack[--top] != 0) pc = target; break; }
        case DEC: stack[top - 1] -= 1; break;
        case DROP: --top; break;
        case XOR: --top; stack[top - 1] ^= stack[top]; break;
        case SHR: --top; stack[top - 1] = (stack[top - 1] >> stack[top]) + stack[top - 1] * 5; break;
        /* Returns the top of the stack plus the seed at the bottom, which is acc + seed for this
           program. */
        default: return stack[top - 1] + stack[0];
        }
    }
}

void guest_main(void) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < 20000; ++i) total += run(i);
    PRINT_RESULT("interp", total);
}
