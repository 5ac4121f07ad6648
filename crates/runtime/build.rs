//! Links the C++ runtime core from the repository's CMake release build.

use std::path::PathBuf;

fn main() {
    let manifest = PathBuf::from(std::env::var("CARGO_MANIFEST_DIR").unwrap());
    let repository = manifest.parent().and_then(|p| p.parent()).unwrap().to_path_buf();
    let build = std::env::var("VANTOREL_CORE_DIR")
        .map(PathBuf::from)
        .unwrap_or_else(|_| repository.join("target/release/src/runtime"));
    let core = build.join("libvantorel_core.a");
    if !core.is_file() {
        panic!(
            "{}: not found: build the repository first (scripts/setup)",
            core.display()
        );
    }
    println!("cargo:rustc-link-search=native={}", build.display());
    // Whole: the entry points are called only by the generated objects.
    println!("cargo:rustc-link-lib=static:+whole-archive=vantorel_core");
    for library in ["stdc++", "fmt", "crypto"] {
        println!("cargo:rustc-link-lib=dylib={library}");
    }
    println!("cargo:rerun-if-changed={}", core.display());
    println!("cargo:rerun-if-env-changed=VANTOREL_CORE_DIR");
}
