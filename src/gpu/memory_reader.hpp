// Guest memory as the command processor sees it: a reader that may or may not
// answer. A replayed dump carries no guest memory, so its reader answers nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantorel::gpu {

class MemoryReader {
public:
    virtual ~MemoryReader() = default;

    // Fills `buffer` from guest memory at `address`; false when the memory cannot be
    // read (the buffer then keeps what it held).
    virtual bool read(std::uint64_t address, std::span<std::uint8_t> buffer) = 0;

    // Appends `length` bytes read at `address`; on a failed read the list is cut
    // back to its former length and the answer is false.
    bool read_into(std::uint64_t address, std::size_t length, std::vector<std::uint8_t>& bytes) {
        const std::size_t before = bytes.size();
        bytes.resize(before + length, 0);
        if (read(address, std::span(bytes).subspan(before))) return true;
        bytes.resize(before);
        return false;
    }
};

// The reader of a replayed dump: every read fails.
class NoMemory final : public MemoryReader {
public:
    bool read(std::uint64_t, std::span<std::uint8_t>) override { return false; }
};

}  // namespace vantorel::gpu
