use vantorel_runtime as rt;

unsafe extern "C" {
    fn f_7100000010(c: *mut rt::Cpu, resume: u64);
}

static TABLE: &[rt::Entry] = &[
    rt::Entry { addr: 0x7100000010, len: 0x8, function: f_7100000010 },
];

fn main() {
    rt::harness::main(TABLE.to_vec());
}
