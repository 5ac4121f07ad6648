// The same program as a static Linux AArch64 executable: start, exit code and
// output through the Linux system calls.
    .text
    .global _start
_start:
    bl program_entry
    mov x8, #93
    svc #0

    .global out_write
out_write:
    mov x2, x1
    mov x1, x0
    mov x0, #1
    mov x8, #64
    svc #0
    ret
