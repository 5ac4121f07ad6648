/*
 * Tests the last.json record of a game session and the report built from it: writing and reading
 * the record, which texts `read_last` accepts, the outcome text for each exit code, the summary
 * taken from the tail of the session log, and opening the logs folder with xdg-open. Files are
 * written into ScratchDir folders with `write_text`. For `open_logs`, PATH is pointed through
 * EnvironmentValue at a script that writes its arguments to a file, which the test waits for.
 */
#include "launcher/last_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "disk_fixture.hpp"
#include "fake_program.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::EnvironmentValue;
using testing::set_time;
using testing::wait_for_file;
using testing::write_script;
using testing::write_text;
using vantorel::testing::ScratchDir;

std::string compact(const JsonValue& value) {
    std::string out;
    write_json_compact(value, false, out);
    return out;
}

// Reads the raw bytes, so the exact compact JSON written can be compared.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Settings with_data(const fs::path& data) {
    Settings settings;
    settings.data = data.string();
    return settings;
}

// `write_session_start` records the minimum 32-bit code and 0 seconds. No last.json.part may
// remain after writing.
TEST(LastRecord, WrittenCompactAndReadBack) {
    ScratchDir dir;
    write_session_start("play-11", dir.path());
    EXPECT_EQ(read_whole(dir / "last.json"), R"({"session":"play-11","code":-2147483648,"seconds":0})");
    EXPECT_FALSE(fs::exists(dir / "last.json.part"));

    // A session with escaped quotes and the largest 64-bit seconds value must survive the write
    // and read round trip unchanged.
    Last end{"play-\"7\"", -1, 18446744073709551615ull};
    write_last(dir.path(), end);
    EXPECT_EQ(read_whole(dir / "last.json"), R"({"session":"play-\"7\"","code":-1,"seconds":18446744073709551615})");
    EXPECT_EQ(read_last(dir.path()), end);

    // A missing logs folder: nothing written, nothing reported.
    write_last(dir / "missing", end);
    // `write_last` does not create a missing logs folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Accepted: an object with keys in any order and extra keys, or a three-element array followed by
// whitespace. Refused: a missing or repeated key, an array of the wrong length, a code outside 32
// bits on either side or written as 1.0, negative seconds, a non-string session, trailing text, a
// bare string and empty text.
TEST(LastRecord, AcceptedAndRefusedForms) {
    ScratchDir dir;
    struct Case {
        const char* text;
        std::optional<Last> last;
    };
    const Case cases[] = {
        {R"({"seconds":5,"extra":[1,{"a":null}],"code":71,"session":"play-2"})", Last{"play-2", 71, 5}},
        {"[\"play-3\",-2147483648,0]\n\t ", Last{"play-3", kNotRecorded, 0}},
        {R"({"session":"play-1","code":0})", std::nullopt},
        {R"({"session":"play-1","code":0,"seconds":1,"code":2})", std::nullopt},
        {R"(["play-3",1,2,3])", std::nullopt},
        {R"(["play-3",1])", std::nullopt},
        {R"({"session":"play-1","code":2147483648,"seconds":1})", std::nullopt},
        {R"({"session":"play-1","code":-2147483649,"seconds":1})", std::nullopt},
        {R"({"session":"play-1","code":1.0,"seconds":1})", std::nullopt},
        {R"({"session":"play-1","code":1,"seconds":-1})", std::nullopt},
        {R"({"session":7,"code":1,"seconds":1})", std::nullopt},
        {R"({"session":"play-1","code":1,"seconds":1} x)", std::nullopt},
        {"\"play-1\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(dir / "last.json", c.text);
        EXPECT_EQ(read_last(dir.path()), c.last);
    }
    // A byte that is not valid UTF-8 inside the session name makes the whole record unreadable.
    write_text(dir / "last.json", "{\"session\":\"play-\xff\",\"code\":1,\"seconds\":1}");
    EXPECT_EQ(read_last(dir.path()), std::nullopt);
}

// Only codes 0, 2, 3, 71 and 72 have their own texts, and kNotRecorded is the only one reported as
// not ended. Every other code shown, whether negative or as large as 137, reads "unexpectedly".
TEST(LastSession, OutcomeOfEachCode) {
    ScratchDir dir;
    fs::path logs = dir / "logs";
    struct Case {
        std::int32_t code;
        bool ended;
        const char* outcome;
    };
    const Case cases[] = {
        {0, true, "normally"},
        {2, true, "bad command line or failed start: see the messages"},
        {3, true, "this GPU cannot run the game: see the messages"},
        {71, true, "a fault in the recompiled game"},
        {72, true, "the emulation stopped the game: see the messages"},
        {kNotRecorded, false, "not recorded (the launcher stopped first)"},
        {-1, true, "unexpectedly"},
        {1, true, "unexpectedly"},
        {-5, true, "unexpectedly"},
        {137, true, "unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Needed because `write_last` writes nothing into a missing folder.
        fs::create_directories(logs);
        write_last(logs, Last{"play-4", c.code, 9});
        auto session = read_last_session(logs);
        ASSERT_TRUE(session);
        JsonValue answer = last_session_json(*session);
        EXPECT_EQ(*answer.find("ended"), JsonValue(c.ended));
        EXPECT_EQ(*answer.find("outcome"), JsonValue(c.outcome));
    }
}

// There is no report without a logs folder. Once a session has started, the report takes its
// summary from the .log file with CRLF removed, its messages from the .err.txt file, and names the
// folder.
TEST(LastSession, WholeAnswerAndWhenThereIsNone) {
    ScratchDir dir;
    fs::path logs = dir / "logs";
    EXPECT_EQ(compact(last_session(with_data(dir.path()))), "null");
    fs::create_directories(logs);
    write_session_start("play-2", logs);
    write_text(logs / "play-2.log", "boot\r\ngame summary: 3 laps, best 1:02.5\r\nend\r\n");
    write_text(logs / "play-2.err.txt", "vulkan: no device\n");
    EXPECT_EQ(compact(last_session(with_data(dir.path()))),
              R"({"session":"play-2","ended":false,"code":-2147483648,)"
              R"x("outcome":"not recorded (the launcher stopped first)","seconds":0,)x"
              R"("summary":"3 laps, best 1:02.5","messages":"vulkan: no device\n","folder":")" +
                  logs.string() + R"("})");

    // A game with its own console leaves no standard-error file.
    fs::remove(logs / "play-2.err.txt");
    EXPECT_EQ(*last_session(with_data(dir.path())).find("messages"), JsonValue(""));

    // An empty or relative data folder gives no report.
    for (const char* data : {"", "relative/data"}) {
        Settings settings;
        settings.data = data;
        EXPECT_EQ(compact(last_session(settings)), "null") << data;
    }
}

// The summary is the text after the first " summary: " in the last line holding one. For example,
// "a summary: one summary: two" gives "one summary: two". A line that starts with "summary: "
// gives nothing. Only the last kLogTail bytes are read, and a line cut by that start is dropped.
TEST(LastSession, SummaryFromTheLogTail) {
    ScratchDir dir;
    std::string filler(kLogTail, 'x');
    struct Case {
        const char* name;
        std::string log;
        const char* summary;
    };
    const Case cases[] = {
        {"later of two lines", "a summary: first\nb summary: second\nc\n", "second"},
        {"twice in a line", "a summary: one summary: two", "one summary: two"},
        {"no line break at the end", "x\ngame summary: last", "last"},
        {"CRLF", "game summary: done\r\n", "done"},
        {"no marker", "summary:none\nsummary: none\n", ""},
        {"only before the last 64 KiB", "game summary: early\n" + filler.substr(1) + "\n", ""},
        {"64 KiB without a line break", "game summary: early\n" + filler + "y summary: late", ""},
        {"exactly 64 KiB is read whole", "game summary: whole\n" + filler.substr(20), "whole"},
        {"a line cut by the tail is dropped", "zz summary: partial" + filler.substr(19) + "\n", ""},
    };
    // For example, "zz summary: partial" plus filler and "\n" is kLogTail+1 bytes long. The tail
    // starts at its second byte, so the cut line is dropped and the summary is empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / "play-1.log", c.log);
        EXPECT_EQ(log_summary(read_tail(dir / "play-1.log", kLogTail)), c.summary);
    }
    // A missing file and a folder both read as empty. An invalid byte is replaced by the UTF-8
    // replacement character EF BF BD.
    EXPECT_EQ(read_tail(dir / "missing.log", kLogTail), "");
    EXPECT_EQ(read_tail(dir.path(), kLogTail), "");
    write_text(dir / "bytes.txt", "a\xff" "b");
    EXPECT_EQ(read_tail(dir / "bytes.txt", kLogTail), "a\xEF\xBF\xBD" "b");
}

TEST(OpenLogs, StartsXdgOpenWithTheAbsoluteFolder) {
    ScratchDir dir;
    fs::path bin = dir / "bin";
    fs::path seen = dir / "seen.txt";
    // The script writes to .part and then renames it, so `wait_for_file` never sees half a file.
    write_script(bin / "xdg-open", "printf '%s|' \"$@\" > " + seen.string() + ".part; mv " + seen.string() +
                                       ".part " + seen.string());
    EnvironmentValue path("PATH", bin.string() + ":/usr/bin:/bin");

    Settings relative;
    relative.data = "data";
    EXPECT_EQ(open_logs(relative).error().message, "the data folder (Setup tab) is not set, or is not a full path");
    EXPECT_EQ(open_logs(Settings{}).error().message, "the data folder (Setup tab) is not set, or is not a full path");

    fs::path data = dir / "data";
    Settings settings;
    // Given as "data/x/../" with a trailing slash, yet both the error and xdg-open's argument show
    // the plain data/logs path.
    settings.data = (dir / "data" / "x" / "..").string() + "/";
    fs::create_directories(data / "x");
    EXPECT_EQ(open_logs(settings).error().message, (data / "logs").string() + " does not exist yet: play a game first");
    EXPECT_FALSE(fs::exists(seen));

    fs::create_directories(data / "logs");
    ASSERT_TRUE(open_logs(settings));
    // Waited for because xdg-open finishes after `open_logs` has returned.
    ASSERT_TRUE(wait_for_file(seen));
    EXPECT_EQ(read_whole(seen), (data / "logs").string() + "|");

    EnvironmentValue empty_path("PATH", (dir / "nowhere").string());
    // When xdg-open is not on PATH, the error is the operating system's own text.
    EXPECT_EQ(open_logs(settings).error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorel::launcher
