// The refusal text shared by the category translators: "unsupported: " and the
// record's text form.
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

}  // namespace vantorel::gpu
