// The first bytes of the guest module, as a real module begins: a branch to the
// program (a described function), then the 32-bit offset of the MOD0 record.
// The start symbol is hidden and the branch has no unwind record of its own.
    .section .text.module_start, "ax"
    .global __module_start
    .hidden __module_start
__module_start:
    b program_entry
    .word __module_mod0 - __module_start

    .hidden program_entry
    .hidden __bss_start
    .hidden __bss_end
    .hidden __eh_frame_hdr_start
    .hidden __eh_frame_hdr_end

    .section .rodata.module_mod0, "a"
    .balign 4
__module_mod0:
    .ascii "MOD0"
    .word _DYNAMIC - __module_mod0
    .word __bss_start - __module_mod0
    .word __bss_end - __module_mod0
    .word __eh_frame_hdr_start - __module_mod0
    .word __eh_frame_hdr_end - __module_mod0
    .word __module_object - __module_mod0

    .section .bss.module_object, "aw", %nobits
    .balign 8
__module_object:
    .space 0x40

// out_write(text, length): the runtime's write call.
    .text
    .global out_write
    .hidden out_write
    .type out_write, %function
out_write:
    .cfi_startproc
    svc #0x27
    ret
    .cfi_endproc
