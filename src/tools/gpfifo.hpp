// The digest of `gpfifo` over the executed methods of the reported submits.
#pragma once

#include <cstdint>

#include "gpu/gpu_event.hpp"

namespace vantorel::tools {

// Folds one method record into the digest: its subchannel, class, method, value
// and macro (all ones for the push buffer), each as h = (rotl(h, 5) ^ x) * K.
std::uint64_t fold_method_record(std::uint64_t digest, const gpu::MethodRecord& record);

}  // namespace vantorel::tools
