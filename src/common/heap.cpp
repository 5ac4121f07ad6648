/*
 * Raises glibc malloc's thresholds so freed memory stays for reuse.
 */
#include "common/heap.hpp"

#include <malloc.h>

namespace vantorel {

void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace vantorel
