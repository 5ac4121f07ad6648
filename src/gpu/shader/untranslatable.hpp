// Every instruction of a program that stands in the way of its translation:
// each one is tried on its own, and every failure is listed in program order.
#pragma once

#include <vector>

#include "gpu/shader/module.hpp"

namespace vantorel::gpu {

std::vector<TranslateError> list_untranslatable(ByteView program, const TranslateOptions& options);

}  // namespace vantorel::gpu
