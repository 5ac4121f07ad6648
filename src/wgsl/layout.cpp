/*
 * Computes the size, alignment and stride of WGSL types by recursing over the TypeTable. Scalars
 * are 4 bytes, vectors and matrix columns come from vector_layout, arrays round their element size
 * up to its alignment, and structs place each member at the next multiple of that member's
 * alignment. member_offsets repeats the struct walk to list the offsets. uniform_layout_fault
 * walks arrays and structs again to apply the uniform address space's 16-byte rules and returns
 * the first violation it finds.
 */
#include "wgsl/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::wgsl {
namespace {

// Rounds value up to the next multiple of align. For example, align 16 and value 20 give
// (20+15)/16*16 = 32. align must be non-zero, because it is a divisor.
std::uint64_t round_up(std::uint64_t align, std::uint64_t value) { return (value + align - 1) / align * align; }

TypeLayout vector_layout(std::uint8_t size) {
    // vec2: 8 bytes aligned to 8; vec3: 12 bytes aligned to 16; vec4: 16 aligned to 16.
    return TypeLayout{std::uint64_t(size) * 4, size == 2 ? 8u : 16u, 0};
}

}  // namespace

TypeLayout layout_of(const TypeTable& types, TypeId type) {
    const Type& t = types[type];
    switch (t.kind) {
    case TypeKind::Bool: case TypeKind::I32: case TypeKind::U32: case TypeKind::F32: case TypeKind::Atomic:
    case TypeKind::AbstractInt: case TypeKind::AbstractFloat:
        // Abstract numeric types and atomics get the same 4-byte size and alignment as the 32-bit
        // scalars.
        return TypeLayout{4, 4, 0};
    case TypeKind::Vector: return vector_layout(t.size);
    case TypeKind::Matrix: {
        // A matrix is t.size columns, each a vector of t.rows components. For mat3x3 a column is
        // 12 bytes aligned to 16, so the stride is 16 and the size is 48.
        const TypeLayout column = vector_layout(t.rows);
        const std::uint64_t stride = round_up(column.align, column.size);
        return TypeLayout{stride * t.size, column.align, stride};
    }
    case TypeKind::Array: {
        const TypeLayout element = layout_of(types, t.element);
        const std::uint64_t stride = round_up(element.align, element.size);
        // A count of 0 is laid out as one element. For example, array<vec3<f32>, 4> has stride 16
        // and size 64, and array<f32, 3> has stride 4 and size 12.
        return TypeLayout{stride * std::max<std::uint64_t>(t.count, 1), element.align, stride};
    }
    case TypeKind::Struct: {
        std::uint64_t end = 0;
        std::uint32_t align = 1;
        for (const StructMember& member : types.structure(type).members) {
            const TypeLayout m = layout_of(types, member.type);
            // Each member starts at the running end rounded up to its alignment. For f32 then
            // vec3<f32>: the f32 sits at 0 and ends at 4, the vec3 moves to 16 and ends at 28, the
            // struct align is 16 and the size is round_up(16, 28) = 32.
            end = round_up(m.align, end) + m.size;
            align = std::max(align, m.align);
        }
        return TypeLayout{round_up(align, end), align, 0};
    }
    default:
        return TypeLayout{};
    }
}

// Uses the same placement rule as the Struct case of layout_of, so the last offset plus its size
// never exceeds that struct's size.
std::vector<std::uint64_t> member_offsets(const TypeTable& types, TypeId struct_type) {
    std::vector<std::uint64_t> offsets;
    std::uint64_t end = 0;
    for (const StructMember& member : types.structure(struct_type).members) {
        const TypeLayout m = layout_of(types, member.type);
        offsets.push_back(round_up(m.align, end));
        end = offsets.back() + m.size;
    }
    return offsets;
}

std::optional<LayoutFault> uniform_layout_fault(const TypeTable& types, TypeId type) {
    const Type& t = types[type];
    if (t.kind == TypeKind::Array) {
        const TypeLayout layout = layout_of(types, type);
        // For example, array<f32, 4> has stride 4 and is refused, while array<vec4<f32>, 4> has
        // stride 16 and passes. The span is left empty here; a calling struct check replaces it
        // with a member's span.
        if (layout.stride % 16 != 0)
            return LayoutFault{fmt::format("in the uniform address space an array's element stride must be a multiple of 16 bytes, "
                                           "but {} has a stride of {} bytes",
                                           types.name(type), layout.stride),
                               {}};
        // Once the stride is accepted, the element type is checked too, so struct elements inside
        // the array get the member rules below.
        return uniform_layout_fault(types, t.element);
    }
    // Scalars, vectors and matrices carry no extra uniform rule in this check.
    if (t.kind != TypeKind::Struct) return std::nullopt;
    const auto& members = types.structure(type).members;
    const std::vector<std::uint64_t> offsets = member_offsets(types, type);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Type& m = types[members[i].type];
        const TypeLayout layout = layout_of(types, members[i].type);
        // Structs and arrays start at multiples of 16 in a uniform buffer.
        const std::uint64_t align = m.kind == TypeKind::Struct || m.kind == TypeKind::Array ? round_up(16, layout.align) : layout.align;
        if (offsets[i] % align != 0)
            return LayoutFault{fmt::format("in the uniform address space member '{}' of type {} must start at a multiple of {} bytes, "
                                           "but starts at byte {}",
                                           members[i].name, types.name(members[i].type), align, offsets[i]),
                               members[i].span};
        // A struct member is followed by at least its size rounded up to 16 bytes.
        if (m.kind == TypeKind::Struct && i + 1 < members.size() && offsets[i + 1] - offsets[i] < round_up(16, layout.size))
            return LayoutFault{fmt::format("in the uniform address space the member after '{}' must start at least {} bytes after it, "
                                           "but starts {} bytes after it",
                                           members[i].name, round_up(16, layout.size), offsets[i + 1] - offsets[i]),
                               members[i + 1].span};
        // Nested results keep their own member span when one was set. An empty span (end 0), as
        // produced by an array stride failure, is replaced by this member's span so the message
        // points into this struct.
        if (auto fault = uniform_layout_fault(types, members[i].type)) {
            if (fault->span.end == 0) fault->span = members[i].span;
            return fault;
        }
    }
    return std::nullopt;
}

}  // namespace vantorel::wgsl
