// Errors are values: every fallible function returns `Result<T>`, whose error side
// carries one line of text that names the thing first and the fault after a colon.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace vantorel {

// One rendered error line. Every error kind (a plain message, an operating-system
// error, an integer-parse error, another module's own error) ends up as this text.
struct Error {
    std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

// Wraps a text as the error side of a `Result`.
inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message)});
}

// The I/O error of an operating-system error number, rendered the way the
// tools print every I/O fault: "{system text} (os error {number})".
Error io_error(int errnum);

// `io_error` of the current `errno`.
Error last_io_error();

// Prefixes an error's message with its context: "{context}: {message}".
Error with_context(std::string_view context, const Error& error);

// Ends the process at once on a broken invariant or a failed write to a standard
// stream: a diagnostic on standard error and exit code 101.
[[noreturn]] void internal_failure(std::string_view what);

}  // namespace vantorel
