// The process's own costs on Linux: memory and threads from /proc/self/status,
// CPU time from the process CPU clock. Private memory touched is "RssAnon" (the
// anonymous pages in RAM) plus "VmSwap" (those swapped out); "VmData" would also
// count reservations never touched.
#include "tools/platform/process_metrics.hpp"

#include <ctime>
#include <string_view>

#include "tools/platform/proc_status_linux.hpp"

namespace vantorel::tools::platform {
namespace {

// The status file of the process, or an empty view.
std::string_view own_status(char* buffer, std::size_t size) {
    return proc::read_file("/proc/self/status", buffer, size);
}

constexpr std::size_t kStatusBufferSize = 16384;

}  // namespace

std::uint64_t committed_memory() {
    char buffer[kStatusBufferSize];
    std::string_view text = own_status(buffer, sizeof buffer);
    return proc::status_kibibytes_as_bytes(text, "RssAnon:") + proc::status_kibibytes_as_bytes(text, "VmSwap:");
}

std::uint64_t thread_count() {
    char buffer[kStatusBufferSize];
    std::uint64_t threads = 0;
    return proc::parse_decimal(proc::status_value(own_status(buffer, sizeof buffer), "Threads:"), threads) ? threads
                                                                                                           : 0;
}

std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace vantorel::tools::platform
