//! The contract between recompiled guest code and the runtime: the register
//! record `Cpu`, the `Entry` rows of the generated functions, and the calls the
//! generated harness makes. The work itself is done by the C++ core.

use std::ffi::{c_char, c_int, CString};
use std::sync::Mutex;

mod guest;
pub use guest::*;

/// The guest register record. Generated code addresses its fields by byte offset.
#[repr(C, align(16))]
pub struct Cpu {
    /// X0 to X30, then SP.
    pub x: [u64; 32],
    pub nf: u8,
    pub zf: u8,
    pub cf: u8,
    pub vf: u8,
    reserved0: [u8; 4],
    pub tpidr: u64,
    pub tpidrro: u64,
    memory_base: *mut u8,
    /// V0 to V31, lane 0 in the low bits.
    pub vr: [u128; 32],
    reserved1: [u8; 16],
    /// Where execution continues when a generated function returns.
    pub pc: u64,
    stack_limit: u64,
    icount: u64,
    session: *mut std::ffi::c_void,
}

const _: () = {
    assert!(std::mem::offset_of!(Cpu, x) == 0);
    assert!(std::mem::offset_of!(Cpu, nf) == 256);
    assert!(std::mem::offset_of!(Cpu, vf) == 259);
    assert!(std::mem::offset_of!(Cpu, tpidr) == 264);
    assert!(std::mem::offset_of!(Cpu, tpidrro) == 272);
    assert!(std::mem::offset_of!(Cpu, memory_base) == 280);
    assert!(std::mem::offset_of!(Cpu, vr) == 288);
    assert!(std::mem::offset_of!(Cpu, pc) == 816);
    assert!(std::mem::offset_of!(Cpu, stack_limit) == 824);
    assert!(std::mem::offset_of!(Cpu, icount) == 832);
};

/// A generated function: the register record and the guest address to resume at
/// (0 to start at its entry).
pub type GuestFunction = unsafe extern "C" fn(c: *mut Cpu, resume: u64);

/// One generated function: its guest start, its length in guest bytes, its code.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct Entry {
    pub addr: u64,
    pub len: u64,
    pub function: GuestFunction,
}

/// The rows of one object's entry table, given its first row and its length.
///
/// # Safety
/// `table` must point at `len` consecutive rows that live for the program's life.
pub unsafe fn entries(table: *const Entry, len: u64) -> impl Iterator<Item = Entry> {
    let rows: &'static [Entry] = if len == 0 {
        &[]
    } else {
        unsafe { std::slice::from_raw_parts(table, len as usize) }
    };
    rows.iter().copied()
}

static PROBES: Mutex<Vec<(u64, String)>> = Mutex::new(Vec::new());

/// Registers the probe list: the runtime is called before each probed instruction.
pub fn install_probes(probes: Vec<(u64, String)>) {
    *PROBES.lock().unwrap() = probes;
}

/// The probes installed so far.
pub fn probes() -> Vec<(u64, String)> {
    PROBES.lock().unwrap().clone()
}

unsafe extern "C" {
    fn vantorel_boot(
        rows: *const Entry,
        count: usize,
        probe_addresses: *const u64,
        probe_names: *const *const c_char,
        probe_count: usize,
        exefs: *const c_char,
    ) -> c_int;
}

/// Loads the exefs folder, maps its modules and runs the guest from the first
/// instruction of `main` on the given functions, with the installed probes.
/// Returns the guest's exit code.
pub fn boot(entries: &[Entry], exefs: &str) -> i32 {
    let Ok(path) = CString::new(exefs) else {
        eprintln!("error: {exefs}: a path with a NUL character");
        return 2;
    };
    let probes = probes();
    let addresses: Vec<u64> = probes.iter().map(|(address, _)| *address).collect();
    let names: Vec<CString> = probes
        .iter()
        .map(|(_, name)| CString::new(name.replace('\0', " ")).unwrap())
        .collect();
    let name_pointers: Vec<*const c_char> = names.iter().map(|name| name.as_ptr()).collect();
    unsafe {
        vantorel_boot(
            entries.as_ptr(),
            entries.len(),
            addresses.as_ptr(),
            name_pointers.as_ptr(),
            probes.len(),
            path.as_ptr(),
        )
    }
}

/// The command line that programs built on this runtime take: `boot <exefs>`.
pub fn run_command_line(program: &str, entries: Vec<Entry>) -> i32 {
    let args: Vec<String> = std::env::args().skip(1).collect();
    match args.as_slice() {
        [command, exefs, ..] if command == "boot" => boot(&entries, exefs),
        _ => {
            eprintln!("usage: {program} boot <exefs>");
            2
        }
    }
}

pub mod harness {
    /// The main of an experiment harness: runs the program named on its command
    /// line (`harness boot <exefs>`) on the given functions.
    pub fn main(entries: Vec<super::Entry>) {
        std::process::exit(super::run_command_line("harness", entries));
    }
}
