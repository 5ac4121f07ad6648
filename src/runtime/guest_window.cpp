#include "runtime/guest_window.hpp"

#include <sys/mman.h>

#include "recomp/cpu_layout.hpp"

namespace vantorel::runtime {

namespace {
constexpr std::uint64_t kPage = 0x1000;
}

Result<GuestWindow> GuestWindow::reserve() {
    void* base = ::mmap(nullptr, kWindowSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return tl::unexpected(with_context("guest window", last_io_error()));
    return GuestWindow(static_cast<std::uint8_t*>(base));
}

GuestWindow::GuestWindow(GuestWindow&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }

GuestWindow::~GuestWindow() {
    if (base_ != nullptr) ::munmap(base_, kWindowSize);
}

Result<void> GuestWindow::map(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t masked = address & recomp::kGuestAddressMask;
    const std::uint64_t first = masked & ~(kPage - 1);
    const std::uint64_t last = (masked + size + kPage - 1) & ~(kPage - 1);
    if (size == 0 || last > kWindowSize || last < first) return fail("guest mapping: outside the window");
    if (::mprotect(base_ + first, last - first, PROT_READ | PROT_WRITE) != 0) {
        return tl::unexpected(with_context("guest mapping", last_io_error()));
    }
    return {};
}

std::span<std::uint8_t> GuestWindow::bytes(std::uint64_t address, std::uint64_t size) const {
    const std::uint64_t masked = address & recomp::kGuestAddressMask;
    if (masked + size > kWindowSize || masked + size < masked) return {};
    return {base_ + masked, static_cast<std::size_t>(size)};
}

}  // namespace vantorel::runtime
