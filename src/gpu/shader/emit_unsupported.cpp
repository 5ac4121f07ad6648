// The refusal text shared by the category translators, and the translators not
// written yet: each refuses every record with its text form, so a program with
// such an instruction fails honestly.
#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"

namespace vantorel::gpu {

template <class Op>
Error unsupported(const Op& op) {
    return Error{"unsupported: " + debug_text(op)};
}

template Error unsupported(const IntOp&);
template Error unsupported(const Fp32Op&);
template Error unsupported(const MovesOp&);
template Error unsupported(const Fp16Op&);
template Error unsupported(const MemoryOp&);
template Error unsupported(const TextureOp&);
template Error unsupported(const ControlOp&);

Result<void> emit_memory(TranslationState&, std::string&, const MemoryOp& op) {
    return tl::unexpected(unsupported(op));
}
Result<void> emit_texture(TranslationState&, std::string&, const TextureOp& op) {
    return tl::unexpected(unsupported(op));
}

}  // namespace vantorel::gpu
