// The guest address space: 512 GiB of host address space reserved without
// backing, in which the guest's modules and stack are mapped at their guest
// addresses (cut to 39 bits, as generated code cuts them). The window's first
// 64 KiB appear a second time right after its end, for generated accesses whose
// address carries out of the 39 bits.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace vantorel::runtime {

inline constexpr std::uint64_t kWindowSize = 0x80'0000'0000;  // 512 GiB

class GuestWindow {
public:
    static Result<GuestWindow> reserve();
    GuestWindow(GuestWindow&& other) noexcept;
    GuestWindow& operator=(GuestWindow&&) = delete;
    ~GuestWindow();

    // Makes [address, address + size) readable and writable (zero-filled), page-rounded,
    // with its mirror after the window's end where it has one.
    Result<void> map(std::uint64_t address, std::uint64_t size);
    // The host bytes of [address, address + size) when wholly inside the window.
    std::span<std::uint8_t> bytes(std::uint64_t address, std::uint64_t size) const;
    std::uint8_t* base() const { return base_; }

private:
    explicit GuestWindow(std::uint8_t* base) : base_(base) {}
    std::uint8_t* base_ = nullptr;
};

}  // namespace vantorel::runtime
