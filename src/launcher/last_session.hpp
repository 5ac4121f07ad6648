// The record of the latest game session (last.json in the logs folder), the
// report built from it and from the session's files, and the bodies of the page
// commands last_session and open_logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::launcher {

struct Settings;

// The code of a session whose end is not recorded yet.
inline constexpr std::int32_t kNotRecorded = std::numeric_limits<std::int32_t>::min();
// The code recorded when waiting for the game failed.
inline constexpr std::int32_t kNoExitCode = -1;

// last.json: the session name, the game's exit code (kNotRecorded until the end
// is written) and how long it ran, in whole seconds.
struct Last {
    std::string session;
    std::int32_t code = kNotRecorded;
    std::uint64_t seconds = 0;

    friend bool operator==(const Last&, const Last&) = default;
};

// {"session":…,"code":…,"seconds":…} without any white space.
std::string serialize_last(const Last& last);

// Replaces last.json in the logs folder through a temporary file. Failures are
// ignored: the previous record, or none, stays.
void write_last(const std::filesystem::path& logs, const Last& last);

// The start record: the session, kNotRecorded, 0 seconds.
void write_session_start(std::string_view session, const std::filesystem::path& logs);

// last.json of the logs folder: an object with the three keys in any order (others
// ignored, none twice) or an array of the three values; none on any fault.
std::optional<Last> read_last(const std::filesystem::path& logs);

// The last `limit` bytes of a file as text (invalid UTF-8 replaced). When the file
// is longer, the text starts after the first line break in them (empty when there
// is none). Empty on any failure.
std::string read_tail(const std::filesystem::path& path, std::size_t limit);

// The text after the first " summary: " of the latest line holding it; empty when none.
std::string log_summary(std::string_view log);

// How a game ended, in the words of the Logs tab.
std::string_view outcome_text(std::int32_t code);

struct LastSession {
    Last last;
    std::string summary;
    std::string messages;
    std::string folder;
};

inline constexpr std::size_t kLogTail = 65536;
inline constexpr std::size_t kMessagesTail = 4096;

// The record and the tails of the session's log and standard-error file.
std::optional<LastSession> read_last_session(const std::filesystem::path& logs);

// The answer's keys: session, ended, code, outcome, seconds, summary, messages, folder.
JsonValue last_session_json(const LastSession& session);

// last_session: the report of the data folder's logs, null when `data` is not a
// full path or there is no readable record.
JsonValue last_session(const Settings& settings);

// open_logs: the logs folder, made absolute, opened with xdg-open, not waited for.
Result<void> open_logs(const Settings& settings);

}  // namespace vantorel::launcher
