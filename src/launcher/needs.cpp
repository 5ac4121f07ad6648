/*
 * Runs helper programs and checks setup prerequisites. run_captured starts a child in its own
 * process group with both outputs piped. drain reads both pipes until they end or a deadline
 * passes, and only then is the child killed (if needed) and waited for, so a child with a lot of
 * output is never left blocked on a full pipe. find_needs runs the cargo, c++, pkexec and apt-get
 * probes one after another, each with kProbeLimit. needs_json turns the result into the page's
 * object.
 */
#include "launcher/needs.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform/process.hpp"

namespace vantorel::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// Reads both pipes to their end, or until the deadline; false when it passed.
Result<bool> drain(int out_fd, int err_fd, std::string& out, std::string& err,
                   std::optional<Clock::time_point> deadline) {
    // Both pipes are watched together, so a child writing a lot to one stream never stalls while
    // the other is being read. poll ignores a slot whose fd is negative.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int timeout = -1;
        if (deadline) {
            // Rounding up keeps a remaining 0.3 ms from becoming a 0 ms timeout; the deadline
            // counts as passed only when nothing is left.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            // The clamp to 2^30 ms keeps a very long limit within poll's int timeout.
            timeout = int(std::min<long long>(left, 1 << 30));
        }
        int ready = ::poll(fds, 2, timeout);
        // After a signal, the loop restarts and the time left is recomputed.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return tl::unexpected(last_io_error());
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // Each ready pipe gets one read per round. A hang-up also sets revents, and read then
            // returns 0 at the end.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // At end of file or on a read error, that pipe stops being watched. The descriptor is
            // not closed here.
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            sinks[i]->append(buffer, std::size_t(n));
        }
    }
    // true is returned only after both pipes reached their end.
    return true;
}

}  // namespace

Result<std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::seconds> limit) {
    platform::StartOptions options;
    options.program = program;
    options.args = args;
    options.environment = {{"RUSTUP_AUTO_INSTALL", "0"}};
    options.output = platform::Stream::pipe();
    options.error = platform::Stream::pipe();
    options.own_group = true;
    auto child = platform::start(options);
    if (!child) return fail(fmt::format("{}: {}", program, child.error().message));

    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    std::string out;
    std::string err;
    auto drained = drain(child->output_pipe(), child->error_pipe(), out, err, deadline);
    // On a poll error or timeout the group is killed first, so the wait below cannot block on a
    // stuck child.
    if (!drained || !*drained) child->kill();
    // The child is always waited for, even on failure, so it is reaped before any error is
    // returned.
    auto status = child->wait();
    if (!drained) return fail(fmt::format("{}: {}", program, drained.error().message));
    // A false drain result needs a deadline, so limit is set here.
    if (!*drained) return fail(fmt::format("{} gave no answer within {} s", program, limit->count()));
    if (!status) return fail(fmt::format("{}: {}", program, status.error().message));
    // On success standard output is the answer. Otherwise trimmed standard error is preferred,
    // then the exit status text.
    if (status->success()) return lossy_utf8(out);
    std::string message = lossy_utf8(err);
    std::string_view trimmed = trim_white_space(message);
    if (!trimmed.empty()) return fail(std::string(trimmed));
    return fail(fmt::format("{} ended with {}", program, status->text()));
}

// Example: "cargo 1.97.0-nightly (x)" gives "1.97.0-nightly". The loop cuts 1 at ".", 97 at ".", 0
// at "-", and ignores the rest.
std::optional<CargoVersion> parse_cargo_version(std::string_view text) {
    auto words = split_white_space(text);
    if (words.size() < 2) return std::nullopt;
    std::string_view word = words[1];
    std::uint32_t numbers[3];
    for (std::uint32_t& number : numbers) {
        std::size_t end = word.find_first_of(".-");
        auto parsed = parse_integer<std::uint32_t>(word.substr(0, end));
        if (!parsed) return std::nullopt;
        number = *parsed;
        word = end == std::string_view::npos ? std::string_view() : word.substr(end + 1);
        // A version that ends before the third number, such as "1.97", is rejected.
        if (end == std::string_view::npos && &number != &numbers[2]) return std::nullopt;
    }
    return CargoVersion{numbers[0], numbers[1], numbers[2]};
}

bool rust_version_ok(const CargoVersion& version) {
    // For example, 1.96.5 fails, while 1.97.0 and 2.0.0 pass.
    return version.major >= 2 || (version.major == 1 && version.minor >= 97);
}

Needs find_needs() {
    Needs needs;
    // If cargo cannot run or its output does not parse, rust stays null and rust_ok stays false.
    if (auto printed = run_captured(cargo_program().native(), {"--version"}, kProbeLimit)) {
        if (auto version = parse_cargo_version(*printed)) {
            needs.rust = fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
            needs.rust_ok = rust_version_ok(*version);
        }
    }
    auto compiler = run_captured("c++", {"--version"}, kProbeLimit);
    // The compiler must exit successfully and print some non-blank text.
    needs.cpp = compiler && !trim_white_space(*compiler).empty();
    // && short-circuits, so apt-get is not probed when pkexec fails.
    needs.winget = run_captured("pkexec", {"--version"}, kProbeLimit) &&
                   run_captured("apt-get", {"--version"}, kProbeLimit);
    needs.runtime = true;
    return needs;
}

JsonValue needs_json(const Needs& needs) {
    return JsonValue(JsonValue::Object{
        {"winget", needs.winget},
        {"rust", needs.rust ? JsonValue(*needs.rust) : JsonValue(nullptr)},
        {"rust_ok", needs.rust_ok},
        {"cpp", needs.cpp},
        {"runtime", needs.runtime},
    });
}

JsonValue list_needs() { return needs_json(find_needs()); }

}  // namespace vantorel::launcher
