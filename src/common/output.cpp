/*
 * Wraps fwrite and fflush so that a short write or a flush error ends the process through
 * internal_failure, with a message naming stderr, stdout or a generic stream and the errno text.
 */
#include "common/output.hpp"

#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace vantorel {
namespace {

const char* stream_name(std::FILE* stream) {
    return stream == stderr ? "stderr" : stream == stdout ? "stdout" : "stream";
}

[[noreturn]] void stream_failure(std::FILE* stream) {
    // errno is read first, before building the message can overwrite it.
    int code = errno;
    internal_failure(std::string("failed printing to ") + stream_name(stream) + ": " +
                     io_error(code).message);
}

}  // namespace

void write_or_die(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) stream_failure(stream);
}

void flush_or_die(std::FILE* stream) {
    if (std::fflush(stream) != 0 || std::ferror(stream)) stream_failure(stream);
}

}  // namespace vantorel
