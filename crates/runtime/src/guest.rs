//! What generated Rust calls besides the generated functions themselves: the
//! runtime entry points, the condition and flag helpers, guest memory access,
//! the bitfield and byte-reversal helpers and the floating-point helpers whose
//! AArch64 rules differ from Rust's own operators.

use crate::Cpu;

/// The trap code of a branch to itself, one above every 16-bit trap immediate.
pub const TRAP_SELF_LOOP: u32 = 0x10000;

/// Guest addresses keep their low 39 bits inside the guest window.
const GUEST_ADDRESS_MASK: u64 = 0x7F_FFFF_FFFF;

mod core {
    use crate::Cpu;

    // Exported by the C++ core library.
    unsafe extern "C" {
        pub fn vantorel_call(c: *mut Cpu, target: u64);
        pub fn vantorel_miss(c: *mut Cpu, address: u64);
        pub fn vantorel_unhandled(c: *mut Cpu, address: u64, word: u32);
        pub fn vantorel_trap(c: *mut Cpu, address: u64, code: u32);
        pub fn vantorel_svc(c: *mut Cpu, address: u64, immediate: u32);
        pub fn vantorel_counter(c: *mut Cpu, address: u64, reg: u32);
        pub fn vantorel_yield(c: *mut Cpu, address: u64, hint: u32);
        pub fn vantorel_probe(c: *mut Cpu, address: u64);
    }
}

impl Cpu {
    /// The host address of guest address 0.
    pub(crate) fn memory_base(&self) -> *mut u8 {
        self.memory_base
    }
}

// --- runtime entry points -----------------------------------------------------

/// Calls the guest code at `target`; `c.pc` tells where it returned to.
///
/// # Safety
/// Runs guest code: `c` must be the register record of a running session.
pub unsafe fn vantorel_call(c: &mut Cpu, target: u64) {
    unsafe { core::vantorel_call(c, target) }
}

/// Hands an address that a function cannot enter or dispatch to the runtime.
pub fn vantorel_miss(c: &mut Cpu, address: u64) {
    unsafe { core::vantorel_miss(c, address) }
}

/// Hands an instruction that was not translated to the runtime.
pub fn vantorel_unhandled(c: &mut Cpu, address: u64, word: u32) {
    unsafe { core::vantorel_unhandled(c, address, word) }
}

/// BRK, HLT, UDF or a branch to itself (`TRAP_SELF_LOOP`).
pub fn vantorel_trap(c: &mut Cpu, address: u64, code: u32) {
    unsafe { core::vantorel_trap(c, address, code) }
}

/// SVC with its immediate.
///
/// # Safety
/// `c` must be the register record of a running session.
pub unsafe fn vantorel_svc(c: &mut Cpu, address: u64, immediate: u32) {
    unsafe { core::vantorel_svc(c, address, immediate) }
}

/// A read of the system counter into register `reg` (31: the zero register).
///
/// # Safety
/// `c` must be the register record of a running session.
pub unsafe fn vantorel_counter(c: &mut Cpu, address: u64, reg: u32) {
    unsafe { core::vantorel_counter(c, address, reg) }
}

/// YIELD (1), WFE (2), WFI (3).
pub fn vantorel_yield(c: &mut Cpu, address: u64, hint: u32) {
    unsafe { core::vantorel_yield(c, address, hint) }
}

/// Called before an instruction of the probe list.
///
/// # Safety
/// `c` must be the register record of a running session.
pub unsafe fn vantorel_probe(c: &mut Cpu, address: u64) {
    unsafe { core::vantorel_probe(c, address) }
}

// --- conditions and flags -----------------------------------------------------

/// Whether the AArch64 condition `code` (0 EQ .. 13 LE, 14 AL, 15 NV) holds.
pub fn cond(c: &Cpu, code: u32) -> bool {
    let (n, z, cf, v) = (c.nf != 0, c.zf != 0, c.cf != 0, c.vf != 0);
    let holds = match code >> 1 {
        0 => z,
        1 => cf,
        2 => n,
        3 => v,
        4 => cf && !z,
        5 => n == v,
        6 => !z && n == v,
        _ => return true,
    };
    if code & 1 != 0 {
        !holds
    } else {
        holds
    }
}

/// Sets N, Z, C and V from bits 3 to 0.
pub fn set_nzcv(c: &mut Cpu, nzcv: u32) {
    c.nf = ((nzcv >> 3) & 1) as u8;
    c.zf = ((nzcv >> 2) & 1) as u8;
    c.cf = ((nzcv >> 1) & 1) as u8;
    c.vf = (nzcv & 1) as u8;
}

fn set_flags(c: &mut Cpu, n: bool, z: bool, carry: bool, overflow: bool) {
    c.nf = n as u8;
    c.zf = z as u8;
    c.cf = carry as u8;
    c.vf = overflow as u8;
}

/// ADDS at 32 bits.
pub fn adds32(c: &mut Cpu, a: u32, b: u32) -> u32 {
    let (r, carry) = a.overflowing_add(b);
    set_flags(
        c,
        (r as i32) < 0,
        r == 0,
        carry,
        (a as i32).overflowing_add(b as i32).1,
    );
    r
}

/// ADDS at 64 bits.
pub fn adds64(c: &mut Cpu, a: u64, b: u64) -> u64 {
    let (r, carry) = a.overflowing_add(b);
    set_flags(
        c,
        (r as i64) < 0,
        r == 0,
        carry,
        (a as i64).overflowing_add(b as i64).1,
    );
    r
}

/// SUBS at 32 bits: C is set when no borrow occurs.
pub fn subs32(c: &mut Cpu, a: u32, b: u32) -> u32 {
    let r = a.wrapping_sub(b);
    set_flags(
        c,
        (r as i32) < 0,
        r == 0,
        a >= b,
        (a as i32).overflowing_sub(b as i32).1,
    );
    r
}

/// SUBS at 64 bits.
pub fn subs64(c: &mut Cpu, a: u64, b: u64) -> u64 {
    let r = a.wrapping_sub(b);
    set_flags(
        c,
        (r as i64) < 0,
        r == 0,
        a >= b,
        (a as i64).overflowing_sub(b as i64).1,
    );
    r
}

/// The flags of a logical operation at 32 bits: N and Z from the value, C and V clear.
pub fn logic32(c: &mut Cpu, value: u32) -> u32 {
    set_flags(c, (value as i32) < 0, value == 0, false, false);
    value
}

/// The flags of a logical operation at 64 bits.
pub fn logic64(c: &mut Cpu, value: u64) -> u64 {
    set_flags(c, (value as i64) < 0, value == 0, false, false);
    value
}

// --- bitfields and byte order -----------------------------------------------------

fn low_mask(bits: u32) -> u64 {
    if bits >= 64 {
        u64::MAX
    } else {
        (1u64 << bits) - 1
    }
}

fn sign_extend(value: u64, bits: u32) -> u64 {
    let unused = 64 - bits;
    (((value << unused) as i64) >> unused) as u64
}

/// UBFM at `width` bits: with imms >= immr the field imms..immr moves to bit 0,
/// otherwise the low imms + 1 bits move up to bit width - immr.
pub fn ubfm(width: u32, src: u64, immr: u32, imms: u32) -> u64 {
    if imms >= immr {
        (src >> immr) & low_mask(imms - immr + 1)
    } else {
        ((src & low_mask(imms + 1)) << (width - immr)) & low_mask(width)
    }
}

/// SBFM: UBFM with the field's top bit copied into every bit above it.
pub fn sbfm(width: u32, src: u64, immr: u32, imms: u32) -> u64 {
    if imms >= immr {
        let bits = imms - immr + 1;
        sign_extend((src >> immr) & low_mask(bits), bits) & low_mask(width)
    } else {
        let bits = imms + 1;
        (sign_extend(src & low_mask(bits), bits) << (width - immr)) & low_mask(width)
    }
}

/// BFM: the same field placed into `old`, whose other bits stay.
pub fn bfm(width: u32, old: u64, src: u64, immr: u32, imms: u32) -> u64 {
    let (field, mask) = if imms >= immr {
        let bits = imms - immr + 1;
        ((src >> immr) & low_mask(bits), low_mask(bits))
    } else {
        let shift = width - immr;
        (
            (src & low_mask(imms + 1)) << shift,
            low_mask(imms + 1) << shift,
        )
    };
    ((old & !mask) | field) & low_mask(width)
}

/// The two bytes of every 16-bit half-word swapped, within `width` bits.
pub fn rev16(width: u32, value: u64) -> u64 {
    let swapped = ((value & 0xff00_ff00_ff00_ff00) >> 8) | ((value & 0x00ff_00ff_00ff_00ff) << 8);
    swapped & low_mask(width)
}

/// The bytes of each 32-bit word reversed.
pub fn rev32(value: u64) -> u64 {
    let low = (value as u32).swap_bytes() as u64;
    let high = ((value >> 32) as u32).swap_bytes() as u64;
    (high << 32) | low
}

// --- guest memory ---------------------------------------------------------------

fn host(c: &Cpu, address: u64) -> *mut u8 {
    c.memory_base()
        .wrapping_add((address & GUEST_ADDRESS_MASK) as usize)
}

/// One byte of guest memory.
pub fn ld8(c: &Cpu, address: u64) -> u64 {
    unsafe { host(c, address).read() as u64 }
}

/// A little-endian half-word of guest memory.
pub fn ld16(c: &Cpu, address: u64) -> u64 {
    u16::from_le(unsafe { (host(c, address) as *const u16).read_unaligned() }) as u64
}

/// A little-endian word of guest memory.
pub fn ld32(c: &Cpu, address: u64) -> u64 {
    u32::from_le(unsafe { (host(c, address) as *const u32).read_unaligned() }) as u64
}

/// A little-endian double word of guest memory.
pub fn ld64(c: &Cpu, address: u64) -> u64 {
    u64::from_le(unsafe { (host(c, address) as *const u64).read_unaligned() })
}

/// Sixteen bytes of guest memory, the first in the low bits.
pub fn ld128(c: &Cpu, address: u64) -> u128 {
    u128::from_le(unsafe { (host(c, address) as *const u128).read_unaligned() })
}

/// Writes the low byte of `value`.
pub fn st8(c: &Cpu, address: u64, value: u64) {
    unsafe { host(c, address).write(value as u8) }
}

/// Writes the low two bytes of `value`, little-endian.
pub fn st16(c: &Cpu, address: u64, value: u64) {
    unsafe { (host(c, address) as *mut u16).write_unaligned((value as u16).to_le()) }
}

/// Writes the low four bytes of `value`, little-endian.
pub fn st32(c: &Cpu, address: u64, value: u64) {
    unsafe { (host(c, address) as *mut u32).write_unaligned((value as u32).to_le()) }
}

/// Writes the eight bytes of `value`, little-endian.
pub fn st64(c: &Cpu, address: u64, value: u64) {
    unsafe { (host(c, address) as *mut u64).write_unaligned(value.to_le()) }
}

/// Writes sixteen bytes, little-endian.
pub fn st128(c: &Cpu, address: u64, value: u128) {
    unsafe { (host(c, address) as *mut u128).write_unaligned(value.to_le()) }
}

// --- floating point ---------------------------------------------------------------

// FMAX and FMIN of one float width, with the NaN rule: an operation with NaN
// operands gives the first signalling NaN made quiet, else the first quiet NaN.
macro_rules! float_min_max {
    ($float:ty, $quiet:expr, $propagate:ident, $max:ident, $min:ident, $what:literal) => {
        fn $propagate(a: $float, b: $float) -> $float {
            let signalling = |x: $float| x.is_nan() && x.to_bits() & $quiet == 0;
            let quiet = |x: $float| <$float>::from_bits(x.to_bits() | $quiet);
            if signalling(a) {
                quiet(a)
            } else if signalling(b) {
                quiet(b)
            } else if a.is_nan() {
                a
            } else {
                b
            }
        }

        #[doc = concat!("FMAX of ", $what, ": a NaN operand gives a NaN; +0.0 is above -0.0.")]
        pub fn $max(a: $float, b: $float) -> $float {
            if a.is_nan() || b.is_nan() {
                return $propagate(a, b);
            }
            if a == 0.0 && b == 0.0 {
                return if a.is_sign_negative() && b.is_sign_negative() { a } else { 0.0 };
            }
            if a > b { a } else { b }
        }

        #[doc = concat!("FMIN of ", $what, ": a NaN operand gives a NaN; -0.0 is below +0.0.")]
        pub fn $min(a: $float, b: $float) -> $float {
            if a.is_nan() || b.is_nan() {
                return $propagate(a, b);
            }
            if a == 0.0 && b == 0.0 {
                return if a.is_sign_negative() || b.is_sign_negative() { -0.0 } else { a };
            }
            if a < b { a } else { b }
        }
    };
}

float_min_max!(f32, 0x0040_0000u32, propagate32, fmax32, fmin32, "singles");
float_min_max!(f64, 0x0008_0000_0000_0000u64, propagate64, fmax64, fmin64, "doubles");

/// The flags of FCMP: unordered 0011, equal 0110, less 1000, greater 0010.
pub fn fcmp(c: &mut Cpu, a: f64, b: f64) {
    let nzcv = if a.is_nan() || b.is_nan() {
        0b0011
    } else if a == b {
        0b0110
    } else if a < b {
        0b1000
    } else {
        0b0010
    };
    set_nzcv(c, nzcv);
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn bitfield_moves_match_their_aliases() {
        // LSR W0, W1, #4 is UBFM #4, #31; LSL X0, X1, #8 is UBFM #56, #55.
        assert_eq!(ubfm(32, 0xffff_fff0, 4, 31), 0x0fff_ffff);
        assert_eq!(ubfm(64, 0x1234, 56, 55), 0x12_3400);
        // SXTB is SBFM #0, #7; ASR X0, X1, #4 is SBFM #4, #63.
        assert_eq!(sbfm(64, 0x80, 0, 7), 0xffff_ffff_ffff_ff80);
        assert_eq!(sbfm(32, 0x80, 0, 7), 0xffff_ff80);
        assert_eq!(
            sbfm(64, 0x8000_0000_0000_0000, 4, 63),
            0xf800_0000_0000_0000
        );
        // SBFIZ W0, W1, #4, #4 is SBFM #28, #3.
        assert_eq!(sbfm(32, 0xf, 28, 3), 0xffff_fff0);
        // BFI W0, W1, #8, #4 is BFM #24, #3; BFXIL X0, X1, #4, #8 is BFM #4, #11.
        assert_eq!(bfm(32, 0xffff_ffff, 0x5, 24, 3), 0xffff_f5ff);
        assert_eq!(bfm(64, 0, 0xabc0, 4, 11), 0xbc);
    }

    #[test]
    fn byte_reversals() {
        assert_eq!(rev16(32, 0x1122_3344_5566_7788), 0x6655_8877);
        assert_eq!(rev32(0x1122_3344_5566_7788), 0x4433_2211_8877_6655);
    }

    #[test]
    fn float_extremes() {
        assert!(fmax32(f32::NAN, 1.0).is_nan());
        assert!(fmax64(-0.0, 0.0).is_sign_positive());
        assert!(fmin64(0.0, -0.0).is_sign_negative());
        assert_eq!(fmin32(1.0, 2.0), 1.0);
    }
}
