// Allocator settings for commands that build and drop many similar structures
// one after another (a syntax tree and its checked module per shader, say).
#pragma once

namespace vantorel {

// Keeps freed memory in the process for reuse instead of returning the heap's
// top and large blocks to the system after each structure: on machines where
// page faults are dear, every structure would otherwise pay for its pages
// afresh. Blocks of 64 MiB and more are still mapped and unmapped one by one.
void keep_freed_memory();

}  // namespace vantorel
