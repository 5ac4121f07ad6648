//! The shader-language library as the runtime crate sees it. This stand-in
//! carries no translator: the runtime here draws nothing.

/// The library's version, so that dependents can say what they were built with.
pub const VERSION: &str = env!("CARGO_PKG_VERSION");
