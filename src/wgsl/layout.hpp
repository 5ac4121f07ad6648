// The memory layout of WGSL types: size, alignment, array and matrix strides and
// struct member offsets, as WGSL lays out host-shareable types in buffers (the
// same numbers hold in every address space), and the extra rules of the uniform
// address space. The checker refuses what these rules refuse; the SPIR-V writer
// takes Offset, ArrayStride and MatrixStride from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wgsl/source.hpp"
#include "wgsl/types.hpp"

namespace vantorel::wgsl {

// Arrays and structs may not be larger than this many bytes.
inline constexpr std::uint64_t kMaxByteSize = 0xffffffffull;

struct TypeLayout {
    std::uint64_t size = 0;    // a runtime-sized array counts one element
    std::uint32_t align = 1;
    std::uint64_t stride = 0;  // arrays: the element stride; matrices: the column stride
};

TypeLayout layout_of(const TypeTable& types, TypeId type);

// The byte offset of each member of a struct type.
std::vector<std::uint64_t> member_offsets(const TypeTable& types, TypeId struct_type);

// Why a type cannot be stored in a uniform buffer, and where (a struct
// member's name when a member is at fault, else an empty span).
struct LayoutFault {
    std::string message;
    Span span;
};

std::optional<LayoutFault> uniform_layout_fault(const TypeTable& types, TypeId type);

}  // namespace vantorel::wgsl
