/*
 * Records and reads back how the last game session ended, using last.json in the logs folder.
 * `write_session_start` writes the session with kNotRecorded before anything else is known.
 * `read_last` accepts either an object with exactly the three keys (unknown keys skipped) or a
 * three-element array in field order. `read_last_session` adds the tails of the session's .log and
 * .err.txt files and the last summary line. `last_session_json` builds the page's object, and
 * `open_logs` opens the logs folder with xdg-open.
 */
#include "launcher/last_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/disk.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform/process.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;

std::string serialize_last(const Last& last) {
    std::string out = "{\"session\":";
    append_json_string(last.session, false, out);
    // Code and seconds are plain JSON numbers; only the session name needs escaping.
    out += fmt::format(",\"code\":{},\"seconds\":{}}}", last.code, last.seconds);
    return out;
}

// A failed write is ignored, so a missing or stale last.json simply reads back as before.
void write_last(const fs::path& logs, const Last& last) {
    (void)write_file(join_path(logs, "last.json"), serialize_last(last));
}

void write_session_start(std::string_view session, const fs::path& logs) {
    // Seconds 0 with kNotRecorded makes an unfinished session read as "not recorded".
    write_last(logs, Last{std::string(session), kNotRecorded, 0});
}

namespace {

// The fields of last.json in their array order; each reads its value at the cursor.
using FieldReader = bool (*)(JsonReader&, Last&);

bool read_session(JsonReader& reader, Last& last) {
    auto start = reader.peek();
    if (!start || *start != JsonStart::String) return false;
    auto text = reader.read_string();
    if (!text) return false;
    last.session = std::string(*text);
    return true;
}

bool read_code(JsonReader& reader, Last& last) {
    auto number = reader.read_number();
    if (!number) return false;
    if (auto* value = std::get_if<std::uint64_t>(&number->data)) {
        // Positive values above the int32 range are rejected. Example: 2147483648 fails and leaves
        // the whole parse failing.
        if (*value > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
        last.code = std::int32_t(*value);
        return true;
    }
    // Negative codes arrive as int64 and are bounded below. Fractional numbers match neither case
    // and fail.
    if (auto* value = std::get_if<std::int64_t>(&number->data)) {
        if (*value < std::numeric_limits<std::int32_t>::min()) return false;
        last.code = std::int32_t(*value);
        return true;
    }
    return false;
}

bool read_seconds(JsonReader& reader, Last& last) {
    auto number = reader.read_number();
    if (!number) return false;
    auto* value = std::get_if<std::uint64_t>(&number->data);
    // Only a non-negative integer is accepted for seconds.
    if (!value) return false;
    last.seconds = *value;
    return true;
}

struct LastField {
    std::string_view key;
    FieldReader read;
};

constexpr std::array<LastField, 3> kLastFields = {{
    {"session", read_session},
    {"code", read_code},
    {"seconds", read_seconds},
}};

bool read_last_object(JsonReader& reader, Last& last) {
    if (!reader.begin_object()) return false;
    std::array<bool, kLastFields.size()> seen{};
    for (;;) {
        std::string_view key;
        auto more = reader.next_key(key);
        if (!more) return false;
        if (!*more) break;
        std::size_t i = 0;
        while (i < kLastFields.size() && kLastFields[i].key != key) ++i;
        if (i == kLastFields.size()) {
            // Unknown keys are skipped, so extra fields do not break reading.
            if (!reader.skip_value()) return false;
            continue;
        }
        // A repeated key fails the whole object.
        if (seen[i] || !kLastFields[i].read(reader, last)) return false;
        seen[i] = true;
    }
    // All three keys are required, in any order.
    return seen == std::array<bool, kLastFields.size()>{true, true, true};
}

bool read_last_array(JsonReader& reader, Last& last) {
    if (!reader.begin_array()) return false;
    for (const LastField& field : kLastFields) {
        auto more = reader.next_element();
        // The array must hold session, code and seconds in this order. A fourth element fails the
        // check below.
        if (!more || !*more || !field.read(reader, last)) return false;
    }
    auto more = reader.next_element();
    return more && !*more;
}

std::optional<Last> parse_last(std::string_view text) {
    JsonReader reader(text);
    auto start = reader.peek();
    if (!start) return std::nullopt;
    Last last;
    bool read = *start == JsonStart::Object  ? read_last_object(reader, last)
                : *start == JsonStart::Array ? read_last_array(reader, last)
                                             : false;
    // Even a well-read value is rejected unless the reader also finishes successfully.
    if (!read || !reader.finish()) return std::nullopt;
    return last;
}

}  // namespace

std::optional<Last> read_last(const fs::path& logs) {
    auto text = read_text_file(join_path(logs, "last.json"));
    if (!text) return std::nullopt;
    return parse_last(*text);
}

// Reads only the last `limit` bytes. When the file is longer, the first, partial line is dropped;
// if the tail has no line break at all, nothing is returned. Example: size 100 and limit 40 read
// from byte 60 and return what follows the first '\n' there.
std::string read_tail(const fs::path& path, std::size_t limit) {
    OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {};
    struct stat info {};
    // If fstat fails, the size counts as 0, so the whole file is read from the start and returned
    // untrimmed.
    std::uint64_t size = ::fstat(file.fd, &info) == 0 ? std::uint64_t(info.st_size) : 0;
    std::uint64_t from = size > limit ? size - limit : 0;
    if (::lseek(file.fd, off_t(from), SEEK_SET) < 0) return {};
    std::string bytes;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        bytes.append(chunk, std::size_t(n));
    }
    // Decoded after the cut, so a character split at the start stays within the partial first line
    // that is dropped below.
    std::string text = lossy_utf8(bytes);
    if (size <= limit) return text;
    std::size_t line_break = text.find('\n');
    if (line_break == std::string::npos) return {};
    return text.substr(line_break + 1);
}

std::string log_summary(std::string_view log) {
    constexpr std::string_view kMarker = " summary: ";
    std::vector<std::string_view> lines = text_lines(log);
    // Searches from the last line back, so the latest summary wins. Example: "… summary: 3 runs"
    // gives "3 runs".
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::size_t at = line->find(kMarker);
        if (at != std::string_view::npos) return std::string(line->substr(at + kMarker.size()));
    }
    return {};
}

namespace {

struct Outcome {
    std::int32_t code;
    std::string_view text;
};

constexpr std::array<Outcome, 6> kOutcomes = {{
    {0, "normally"},
    {2, "bad command line or failed start: see the messages"},
    {3, "this GPU cannot run the game: see the messages"},
    {71, "a fault in the recompiled game"},
    {72, "the emulation stopped the game: see the messages"},
    {kNotRecorded, "not recorded (the launcher stopped first)"},
}};

}  // namespace

std::string_view outcome_text(std::int32_t code) {
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.code == code) return outcome.text;
    }
    // Any code not in kOutcomes, such as 1, reads as "unexpectedly".
    return "unexpectedly";
}

std::optional<LastSession> read_last_session(const fs::path& logs) {
    auto last = read_last(logs);
    if (!last) return std::nullopt;
    LastSession session;
    // The session name from last.json forms both file names; a missing file gives an empty tail.
    session.summary = log_summary(read_tail(join_path(logs, last->session + ".log"), kLogTail));
    session.messages = read_tail(join_path(logs, last->session + ".err.txt"), kMessagesTail);
    session.folder = path_text(logs);
    session.last = std::move(*last);
    return session;
}

JsonValue last_session_json(const LastSession& session) {
    const Last& last = session.last;
    return JsonValue::Object{
        {"session", last.session},
        {"ended", last.code != kNotRecorded},
        {"code", last.code},
        {"outcome", outcome_text(last.code)},
        {"seconds", last.seconds},
        {"summary", session.summary},
        {"messages", session.messages},
        {"folder", session.folder},
    };
}

JsonValue last_session(const Settings& settings) {
    // Answers JSON null without a full data path or a readable last.json.
    if (!is_full_path(settings.data)) return nullptr;
    auto session = read_last_session(logs_folder(settings));
    if (!session) return nullptr;
    return last_session_json(*session);
}

Result<void> open_logs(const Settings& settings) {
    if (!is_full_path(settings.data)) return fail("the data folder (Setup tab) is not set, or is not a full path");
    std::error_code error;
    // Made absolute and normalized before the existence test and the message that names it.
    fs::path folder = fs::absolute(logs_folder(settings), error).lexically_normal();
    if (error) return tl::unexpected(io_error(error.value()));
    if (!is_folder(folder)) return fail(fmt::format("{} does not exist yet: play a game first", path_text(folder)));
    platform::StartOptions options;
    options.program = "xdg-open";
    options.args = {folder.native()};
    // xdg-open is started detached, so the launcher does not wait for it.
    if (auto started = platform::start_detached(options); !started) return tl::unexpected(started.error());
    return {};
}

}  // namespace vantorel::launcher
