#include "common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorel {

Error io_error(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error{fmt::format("{} (os error {})", text, errnum)};
}

Error last_io_error() { return io_error(errno); }

Error with_context(std::string_view context, const Error& error) {
    return Error{fmt::format("{}: {}", context, error.message)};
}

void internal_failure(std::string_view what) {
    std::string line = fmt::format("internal error: {}\n", what);
    // Best effort: standard error itself may be the stream that failed.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(101);
}

}  // namespace vantorel
