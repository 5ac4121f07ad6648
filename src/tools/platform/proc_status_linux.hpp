// Reading the short files of /proc: whole small files, decimal fields and the
// "Key:\tvalue" lines of a status file.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace vantorel::tools::platform::proc {

// Reads a small /proc file into `buffer`; an empty view when it is gone.
inline std::string_view read_file(const char* path, char* buffer, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t length;
    do {
        length = ::read(fd, buffer, size);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    return length > 0 ? std::string_view(buffer, std::size_t(length)) : std::string_view();
}

template <class T>
bool parse_decimal(std::string_view text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The first word of `text`, after any blanks or tabs.
inline std::string_view first_word(std::string_view text) {
    constexpr std::string_view separators = " \t";
    std::size_t start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    return text.substr(0, text.find_first_of(separators));
}

// The value of a "Key:\tvalue" line of a /proc status file; empty without one.
inline std::string_view status_value(std::string_view text, std::string_view key) {
    std::size_t at = text.find(key);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.find(key, at + 1);
    if (at == std::string_view::npos) return {};
    std::string_view line = text.substr(at + key.size());
    return first_word(line.substr(0, line.find('\n')));
}

// A "Key:\tN kB" line in bytes; 0 without it.
inline std::uint64_t status_kibibytes_as_bytes(std::string_view text, std::string_view key) {
    std::uint64_t kibibytes = 0;
    return parse_decimal(status_value(text, key), kibibytes) ? kibibytes * 1024 : 0;
}

}  // namespace vantorel::tools::platform::proc
