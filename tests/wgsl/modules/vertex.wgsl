enable clip_distances;
diagnostic(off, derivative_uniformity);

fn f(x: u32) -> f32 { return bitcast<f32>(x); }
fn u(x: f32) -> u32 { return bitcast<u32>(x); }
@group(0) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;
@group(0) @binding(32) var tex0: texture_2d<f32>;
@group(0) @binding(33) var smp0: sampler;
@group(0) @binding(999) var<uniform> swizzles: array<vec4<u32>, 1>;
var<private> scratch: u32;
struct VsIn {
@builtin(vertex_index) vid: u32,
@builtin(instance_index) iid: u32,
@location(0) a0: vec4<f32>,
@location(1) a1: vec4<i32>,
@location(3) a3: vec4<u32>,
};
struct VsOut {
@builtin(position) pos: vec4<f32>,
@location(0) @interpolate(perspective) v0: vec4<f32>,
@location(1) @interpolate(flat) v1: vec4<f32>,
@location(2) @interpolate(linear) v2: vec4<f32>,
@builtin(clip_distances) clip: array<f32, 3>,
};

@vertex
fn main(i: VsIn) -> VsOut {
var o: VsOut;
o.pos = vec4<f32>(0.0, 0.0, 0.0, 1.0);
o.v0 = vec4<f32>(0.0, 0.0, 0.0, 1.0);
o.v1 = vec4<f32>(0.0, 0.0, 0.0, 1.0);
o.v2 = vec4<f32>(0.0, 0.0, 0.0, 1.0);
o.clip = array<f32, 3>(1.0, 1.0, 1.0);
var r0: u32;
var r1: u32;
var r2: u32;
var r3: u32;
var p0: bool;
var pc: u32 = 0u;
if (pc == 0u) {
r0 = u(i.a0[2]);
r1 = bitcast<u32>(i.a1[0]);
r2 = i.a3.y + i.vid + i.iid;
r3 = cb0[4095u][3u];
let t1 = swz(bitcast<vec4<u32>>(textureSampleLevel(tex0, smp0, vec2<f32>(f(r0), f(r1)), 0.0)), swizzles[0][0]);
r0 = t1[0];
o.pos[1] = f(r0);
o.v0[r2 & 3u] = f(r1);
o.clip[2] = f(r3);
p0 = (f(r0) < f(r1)) || (f(r2) != f(r2));
if (!p0) {
r0 = u(fma(f(r0), f(r1), -f(r2)));
r1 = u(clamp(abs(f(r1)), 0.0, 1.0) * inverseSqrt(f(r2)) + tanh(f(r3)));
}
pc = 1u;
}
return o;
}
fn swz(v: vec4<u32>, s: u32) -> vec4<u32> {
    var r = vec4<u32>(0u);
    scratch = s;
    for (var c = 0u; c < 4u; c++) {
        let k = (s >> (3u * c)) & 7u;
        if (k >= 2u && k <= 5u) { r[c] = v[k - 2u]; }
        if (k == 6u) { r[c] = 1u; }
        if (k == 7u) { r[c] = 0x3f800000u; }
    }
    return r;
}
