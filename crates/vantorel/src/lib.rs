//! The game program's main: `vantorel boot <exefs>` runs the recompiled game.

use vantorel_runtime::{self as rt, Entry};

/// Runs the command line on the recompiled functions and ends the process with
/// the guest's exit code.
pub fn main(entries: Vec<Entry>) {
    std::process::exit(rt::run_command_line("vantorel", entries));
}
