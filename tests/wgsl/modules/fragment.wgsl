diagnostic(off, derivative_uniformity);

fn f(x: u32) -> f32 { return bitcast<f32>(x); }
fn u(x: f32) -> u32 { return bitcast<u32>(x); }
@group(1) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;
@group(1) @binding(32) var tex0: texture_2d<f32>;
@group(1) @binding(33) var smp0: sampler;
@group(1) @binding(34) var tex1: texture_depth_2d;
@group(1) @binding(35) var smp1: sampler_comparison;
@group(1) @binding(36) var tex2: texture_cube_array<f32>;
@group(1) @binding(37) var smp2: sampler;
@group(1) @binding(38) var tex3: texture_2d_array<f32>;
@group(1) @binding(40) var tex4: texture_3d<f32>;
@group(1) @binding(42) var tex5: texture_depth_cube;
@group(1) @binding(43) var smp5: sampler_comparison;
@group(1) @binding(999) var<uniform> swizzles: array<vec4<u32>, 2>;
struct PsIn {
@builtin(position) frag: vec4<f32>,
@builtin(front_facing) front: bool,
@location(0) @interpolate(perspective) v0: vec4<f32>,
@location(1) @interpolate(flat) v1: vec4<f32>,
};
struct PsOut {
@location(0) c0: vec4<f32>,
@location(2) c2: vec4<f32>,
@builtin(frag_depth) depth: f32,
};

@fragment
fn main(i: PsIn) -> PsOut {
var o: PsOut;
var r0: u32;
var r1: u32;
var r2: u32;
var r3: u32;
var r4: u32;
var p0: bool;
r0 = u(i.v0[0] * i.frag.w);
r1 = select(0u, 0xffffffffu, i.front);
r2 = u(i.v1[1]);
p0 = r1 != 0u;
if (p0) {
let t1 = bitcast<vec4<u32>>(textureSample(tex0, smp0, vec2<f32>(f(r0), f(r1))));
r0 = t1.x;
}
let t2 = bitcast<u32>(textureSampleCompare(tex1, smp1, vec2<f32>(f(r0), f(r1)), f(r2)));
let t3 = bitcast<vec4<u32>>(textureSampleBias(tex2, smp2, vec3<f32>(f(r0), f(r1), f(r2)), i32(r3 & 0xffffu), f(r4)));
let t4 = bitcast<vec4<u32>>(textureSampleGrad(tex3, smp2, vec2<f32>(f(r0), f(r1)), i32(r2 & 0xffffu), vec2<f32>(f(r3), f(r4)), vec2<f32>(f(r0), f(r1))));
let t5 = bitcast<vec4<u32>>(textureLoad(tex4, vec3<i32>(bitcast<i32>(r0), bitcast<i32>(r1), bitcast<i32>(r2)), bitcast<i32>(r3)));
let t6 = bitcast<vec4<u32>>(textureGatherCompare(tex1, smp1, vec2<f32>(f(r0), f(r1)), f(r2)));
let t7 = array<vec4<u32>, 4>(bitcast<vec4<u32>>(textureGather(0, tex0, smp0, vec2<f32>(f(r0), f(r1)))), bitcast<vec4<u32>>(textureGather(1, tex0, smp0, vec2<f32>(f(r0), f(r1)))), bitcast<vec4<u32>>(textureGather(2, tex0, smp0, vec2<f32>(f(r0), f(r1)))), bitcast<vec4<u32>>(textureGather(3, tex0, smp0, vec2<f32>(f(r0), f(r1)))));
let t8 = (swizzles[0][1] >> 3u) & 7u;
let t9 = select(vec4<u32>(select(select(0u, 1u, t8 == 6u), 0x3f800000u, t8 == 7u)), t7[(t8 + 2u) & 3u], t8 >= 2u && t8 <= 5u);
let t10 = bitcast<u32>(textureSampleCompareLevel(tex5, smp5, vec3<f32>(f(r0), f(r1), f(r2)), f(r3)));
let t11 = textureDimensions(tex0, 0);
let t12 = textureNumLevels(tex2) + textureNumLayers(tex3);
r0 = pack2x16float(unpack2x16float(r1) * vec2<f32>(0.5, 2.0));
o.c0 = vec4<f32>(f(t9.x), f(t2), f(t10), f(t3.w + t4.z + t5.y + t6.x + t11.x + t12));
o.c2 = vec4<f32>(round(f(r0)), floor(f(r1)), ceil(trunc(f(r2))), cos(sin(exp2(log2(sqrt(f(r3)))))));
o.depth = max(min(f(r0), 1.0), 0.0);
o.c2[1] += 1.0;
return o;
}
