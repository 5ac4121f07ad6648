// Writing reports to the standard streams. A write that fails (a full disk, a
// closed pipe) is an internal failure: the process ends with exit code 101.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace vantorel {

// Writes the text to the stream or ends the process through `internal_failure`.
void write_or_die(std::FILE* stream, std::string_view text);

// Flushes the stream or ends the process through `internal_failure`.
void flush_or_die(std::FILE* stream);

// fmt::print to standard output, checked.
template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
    write_or_die(stdout, fmt::format(format, std::forward<Args>(args)...));
}

// fmt::print to standard error, checked.
template <class... Args>
void print_err(fmt::format_string<Args...> format, Args&&... args) {
    write_or_die(stderr, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vantorel
