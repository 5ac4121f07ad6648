diagnostic(off, derivative_uniformity);

fn f(x: u32) -> f32 { return bitcast<f32>(x); }
fn u(x: f32) -> u32 { return bitcast<u32>(x); }
fn mul_hi(a: u32, b: u32, signed: bool) -> u32 {
    let ll = (a & 0xffffu) * (b & 0xffffu);
    let lh = (a & 0xffffu) * (b >> 16u);
    let hl = (a >> 16u) * (b & 0xffffu);
    let mid = (ll >> 16u) + (lh & 0xffffu) + (hl & 0xffffu);
    var hi = (a >> 16u) * (b >> 16u) + (lh >> 16u) + (hl >> 16u) + (mid >> 16u);
    if signed {
        hi = hi - select(0u, b, bitcast<i32>(a) < 0) - select(0u, a, bitcast<i32>(b) < 0);
    }
    return hi;
}
fn prmt(a: u32, s: u32, c: u32) -> u32 {
    var r = 0u;
    for (var k = 0u; k < 4u; k++) {
        let n = (s >> (4u * k)) & 0xfu;
        let j = n & 7u;
        var byte = select((c >> (8u * (j & 3u))) & 0xffu, (a >> (8u * j)) & 0xffu, j < 4u);
        if ((n & 8u) != 0u) { byte = select(0u, 0xffu, (byte & 0x80u) != 0u); }
        r |= byte << (8u * k);
    }
    return r;
}
fn shf_r(lo: u32, hi: u32, s: u32, arith: bool) -> vec2<u32> {
    let fill = select(0u, select(0u, 0xffffffffu, bitcast<i32>(hi) < 0), arith);
    let h_s = select(hi >> (s & 31u), bitcast<u32>(bitcast<i32>(hi) >> (s & 31u)), arith);
    if (s == 0u) { return vec2<u32>(lo, hi); }
    if (s < 32u) { return vec2<u32>((lo >> s) | (hi << (32u - s)), h_s); }
    if (s < 64u) { return vec2<u32>(h_s, fill); }
    return vec2<u32>(fill, fill);
}
fn shf_l(lo: u32, hi: u32, s: u32) -> vec2<u32> {
    if (s == 0u) { return vec2<u32>(lo, hi); }
    if (s < 32u) { return vec2<u32>(lo << s, (hi << s) | (lo >> (32u - s))); }
    if (s < 64u) { return vec2<u32>(0u, lo << (s - 32u)); }
    return vec2<u32>(0u, 0u);
}
fn shm_cas(i: u32, op: u32, v: u32) -> u32 {
    var old: u32;
    loop {
        old = atomicLoad(&shm[i]);
        var next = old;
        switch op {
            case 0u: { next = bitcast<u32>(min(bitcast<i32>(old), bitcast<i32>(v))); }
            case 1u: { next = bitcast<u32>(max(bitcast<i32>(old), bitcast<i32>(v))); }
            case 2u: { next = select(old + 1u, 0u, old >= v); }
            default: { next = select(old - 1u, v, old == 0u || old > v); }
        }
        if atomicCompareExchangeWeak(&shm[i], old, next).exchanged { break; }
    }
    return old;
}
@group(0) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;
@group(0) @binding(3) var<uniform> cb3: array<vec4<u32>, 4096>;
@group(0) @binding(512) var img0: texture_storage_2d<rgba16float, write>;
@group(0) @binding(513) var<storage, read_write> imb1: ImageBuffer;
@group(0) @binding(600) var<storage, read> gm0: array<u32>;
struct ImageBuffer { size: vec4<u32>, pad: array<vec4<u32>, 15>, texels: array<atomic<u32>> }
var<workgroup> shm: array<atomic<u32>, 64>;

@compute @workgroup_size(32, 1, 1)
fn main(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
var r0: u32;
var r1: u32;
var r2: u32;
var r4: u32;
var r5: u32;
var r8: u32;
var r9: u32;
var p0: bool;
var p1: bool;
var ur4: u32;
var pc: u32 = 0u;
loop {
switch pc {
case 0u: {
r0 = lid.x;
r1 = wid.y + cb0[1u][2u];
let t1 = (r1 + 16u) & 0xffffu;
r2 = cb3[t1 >> 4u][(t1 >> 2u) & 3u];
p0 = (r0 < r2);
if (p0) {
r4 = mul_hi(r0, r1, true) + r2 + select(0u, 1u, r0 + r1 < r2);
}
r5 = prmt(r4, 0x3210u, r1);
let t2 = shf_r(r4, r5, 3u, false);
r8 = t2.x;
r9 = t2.y;
let t3 = shm_cas(r0 >> 2u, 1u, r9);
r8 = t3;
let t4 = atomicAdd(&shm[r1 >> 2u], r9);
r9 = t4;
ur4 = r5;
pc = 1u;
}
case 1u, 2u: {
r0 = gm0[(r4 - 0x100u) >> 2u];
if (all(vec2<u32>(vec2<i32>(i32(r4), i32(r5))) < textureDimensions(img0))) { textureStore(img0, vec2<i32>(i32(r4), i32(r5)), vec4<f32>(f(r8), f(r9), f(r0), 0.0)); }
let t7 = vec3<u32>(vec2<u32>(vec2<i32>(i32(r4), i32(r5))), 0u);
var t8 = 0u;
if (all(t7 < imb1.size.xyz)) { t8 = atomicAdd(&imb1.texels[(t7.z * imb1.size.y + t7.y) * imb1.size.w + t7.x], r8); }
r9 = t8;
r0 = extractBits(r0, 8u, 8u) | firstLeadingBit(r1) | reverseBits(r2);
r1 = bitcast<u32>(extractBits(bitcast<i32>(r0), (r1 & 3u) * 8u, 16u));
r2 = bitcast<u32>(-bitcast<i32>(r0));
r2 = ~(r0 ^ r1 ^ r2);
workgroupBarrier();
pc = 3u;
}
default: {
return;
}
}
}
return;
}
