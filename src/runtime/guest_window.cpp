/*
 * Reserves a host range of kWindowSize bytes plus a kMirror-byte tail, all inaccessible until map
 * opens pages read-write. The tail and the window's first kMirror bytes share one memory object,
 * so an access running past the window's end sees the window's start. Guest addresses are masked
 * and used as offsets from base_. GuestWindow owns the range: moving hands it on, and the
 * destructor unmaps it.
 */
#include "runtime/guest_window.hpp"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

#include "recomp/cpu_layout.hpp"

namespace vantorel::runtime {

namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kMirror = recomp::kGuestWindowMirror;
constexpr std::uint64_t kReservedSize = kWindowSize + kMirror;

// Backs the window's first kMirror bytes and the same bytes after its end with
// one shared memory object, so that both host ranges show the same guest bytes.
Result<void> mirror_window_start(std::uint8_t* base) {
    const int start = ::memfd_create("guest window start", MFD_CLOEXEC);
    if (start < 0) return tl::unexpected(with_context("guest window mirror", last_io_error()));
    const bool mapped =
        ::ftruncate(start, kMirror) == 0 &&
        ::mmap(base, kMirror, PROT_NONE, MAP_SHARED | MAP_FIXED, start, 0) != MAP_FAILED &&
        ::mmap(base + kWindowSize, kMirror, PROT_NONE, MAP_SHARED | MAP_FIXED, start, 0) != MAP_FAILED;
    // The error is read before close, which could otherwise replace it.
    const Error error = mapped ? Error{} : last_io_error();
    ::close(start);
    if (!mapped) return tl::unexpected(with_context("guest window mirror", error));
    return {};
}

}  // namespace

Result<GuestWindow> GuestWindow::reserve() {
    // PROT_NONE with MAP_NORESERVE takes address space only; the mirror then maps over the start
    // and the tail with MAP_FIXED.
    void* base = ::mmap(nullptr, kReservedSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return tl::unexpected(with_context("guest window", last_io_error()));
    GuestWindow window(static_cast<std::uint8_t*>(base));
    auto mirrored = mirror_window_start(window.base_);
    // On failure, window is destroyed here and unmaps the reservation.
    if (!mirrored) return tl::unexpected(mirrored.error());
    return window;
}

GuestWindow::GuestWindow(GuestWindow&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }

GuestWindow::~GuestWindow() {
    if (base_ != nullptr) ::munmap(base_, kReservedSize);
}

Result<void> GuestWindow::map(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t masked = address & recomp::kGuestAddressMask;
    const std::uint64_t first = masked & ~(kPage - 1);
    // The range is rounded out to whole pages: address 0x1234 with size 0x10 opens 0x1000 to
    // 0x2000; last < first catches a range that wraps.
    const std::uint64_t last = (masked + size + kPage - 1) & ~(kPage - 1);
    if (size == 0 || last > kWindowSize || last < first) return fail("guest mapping: outside the window");
    if (::mprotect(base_ + first, last - first, PROT_READ | PROT_WRITE) != 0) {
        return tl::unexpected(with_context("guest mapping", last_io_error()));
    }
    // The tail is a separate mapping with its own protection, so pages opened in the first kMirror
    // bytes are opened there too.
    if (first < kMirror) {
        const std::uint64_t mirror_last = std::min(last, kMirror);
        if (::mprotect(base_ + kWindowSize + first, mirror_last - first, PROT_READ | PROT_WRITE) != 0) {
            return tl::unexpected(with_context("guest mapping", last_io_error()));
        }
    }
    return {};
}

std::span<std::uint8_t> GuestWindow::bytes(std::uint64_t address, std::uint64_t size) const {
    const std::uint64_t masked = address & recomp::kGuestAddressMask;
    // Only bounds are checked, not whether map opened the pages; a range outside the window or one
    // that wraps gives an empty span.
    if (masked + size > kWindowSize || masked + size < masked) return {};
    return {base_ + masked, static_cast<std::size_t>(size)};
}

}  // namespace vantorel::runtime
