/* NEON intrinsics: lane-wise arithmetic, minimum and maximum across lanes,
 * zip, unzip and EXT permutations, conversions and auto-vectorised loops. */
#include <arm_neon.h>

#include "guest_io.h"

// Packs the two 64-bit halves into one number, weighted 3 to 1, so a result with its halves
// swapped still prints differently.
static uint64_t fold_u8(uint8x16_t v) {
    return vgetq_lane_u64(vreinterpretq_u64_u8(v), 0) * 3 + vgetq_lane_u64(vreinterpretq_u64_u8(v), 1);
}

// The largest lane, by halving: EXT by two lanes, then by one.
static float32x4_t max_across(float32x4_t v) {
    // After this step, lane i holds the larger of lanes i and i+2 (mod 4). The EXT by one then
    // merges two such pairs, leaving the maximum of all four in lane 0, the lane read at the end.
    v = vmaxq_f32(v, vextq_f32(v, v, 2));
    return vmaxq_f32(v, vextq_f32(v, v, 1));
}

// These are volatile, so the filling stores cannot be dropped before the vector loads read them
// back.
static volatile uint8_t bytes[64];
static volatile float floats[32];
static volatile uint32_t float_bits[4];
static uint16_t wide[256], narrow_sum[256];

void guest_main(void) {
    // Byte i is i*37+11 cut to 8 bits. p takes bytes 0..15 and q takes bytes 16..31.
    for (int i = 0; i < 64; ++i) bytes[i] = (uint8_t)(i * 37 + 11);
    for (int i = 0; i < 32; ++i) floats[i] = (float)(i - 13) * 0.375f;

    uint8x16_t p = vld1q_u8((const uint8_t *)bytes), q = vld1q_u8((const uint8_t *)bytes + 16);
    PRINT_RESULT("add", fold_u8(vaddq_u8(p, q)));
    PRINT_RESULT("sub", fold_u8(vsubq_u8(p, q)));
    // The largest byte of p is below 256, so adding 256 times the smallest byte of q keeps both
    // readable in one number.
    PRINT_RESULT("maxv", vmaxvq_u8(p) + 256u * vminvq_u8(q));
    // vaddvq_u8 wraps its sum to 8 bits, while vaddlvq_u8 on the next line widens to 16 bits and
    // does not.
    PRINT_RESULT("addv", vaddvq_u8(p));
    PRINT_RESULT("addlv", vaddlvq_u8(q));
    PRINT_RESULT("zip", fold_u8(vzip1q_u8(p, q)) ^ fold_u8(vzip2q_u8(p, q)));
    PRINT_RESULT("uzp", fold_u8(vreinterpretq_u8_u16(vuzp1q_u16(vreinterpretq_u16_u8(p), vreinterpretq_u16_u8(q)))) +
                            fold_u8(vreinterpretq_u8_u16(vuzp2q_u16(vreinterpretq_u16_u8(p), vreinterpretq_u16_u8(q)))));
    PRINT_RESULT("ext", fold_u8(vextq_u8(p, q, 5)));
    PRINT_RESULT("bsl", fold_u8(vbslq_u8(vcgtq_u8(p, q), p, q)));

    float32x4_t f = vld1q_f32((const float *)floats), g = vld1q_f32((const float *)floats + 4);
    float32x4_t h = vfmaq_f32(vmulq_f32(f, g), f, vaddq_f32(f, g));
    float32x4_t m = vmaxq_f32(vminq_f32(h, g), vnegq_f32(f));
    uint32x4_t bits = vreinterpretq_u32_f32(vaddq_f32(m, vabsq_f32(h)));
    vst1q_u32((uint32_t *)float_bits, bits);
    uint64_t folded = 0;
    for (int i = 0; i < 4; ++i) folded = folded * 1000003 + float_bits[i];
    PRINT_RESULT("float", folded);
    int32x4_t ints = {-5, 7, 1 << 30, -(1 << 29)};
    PRINT_RESULT("convert", vgetq_lane_u32(vreinterpretq_u32_f32(vcvtq_f32_s32(ints)), 2) +
                                vgetq_lane_u32(vreinterpretq_u32_f32(vcvtq_f32_s32(ints)), 0));
    PRINT_RESULT("maxvf", vgetq_lane_u32(vreinterpretq_u32_f32(max_across(h)), 0));

    for (int i = 0; i < 256; ++i) wide[i] = (uint16_t)(i * 257 + 3);
    // The sum wraps to 16 bits. For i = 0, wide[255] is 255*257+3 = 65538, stored as 2, so
    // narrow_sum[0] = 3 + 2 = 5.
    for (int i = 0; i < 256; ++i) narrow_sum[i] = (uint16_t)(wide[i] + wide[255 - i]);
    uint64_t sum = 0;
    for (int i = 0; i < 256; ++i) sum += narrow_sum[i] * (uint64_t)(i + 1);
    PRINT_RESULT("loop", sum);
}
