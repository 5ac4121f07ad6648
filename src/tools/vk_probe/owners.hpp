// Owners of Vulkan objects: each destroys (frees, unmaps) its object when it goes
// out of scope, so that every path out of a function releases what it made. They
// move and do not copy; `release` hands the object on without destroying it.
#pragma once

#include <utility>

#include "tools/vk_probe/vulkan.hpp"

namespace vantorel::tools::vk_probe {

// A device-level object destroyed by a command of the form
// `vkDestroyX(device, handle, allocator)` (vkFreeMemory too).
template <class Handle>
class Owned {
public:
    using Destroy = void(VKAPI_PTR*)(VkDevice, Handle, const VkAllocationCallbacks*);

    Owned() = default;
    Owned(VkDevice device, Destroy destroy, Handle handle) : device_(device), destroy_(destroy), handle_(handle) {}
    Owned(Owned&& other) noexcept
        : device_(other.device_), destroy_(other.destroy_), handle_(std::exchange(other.handle_, Handle{})) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            destroy_ = other.destroy_;
            handle_ = std::exchange(other.handle_, Handle{});
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }
    Handle release() { return std::exchange(handle_, Handle{}); }
    void reset() {
        if (handle_ != Handle{}) destroy_(device_, std::exchange(handle_, Handle{}), nullptr);
    }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    Destroy destroy_ = nullptr;
    Handle handle_{};
};

// One command buffer of a pool, freed back to it.
class OwnedCommandBuffer {
public:
    OwnedCommandBuffer() = default;
    OwnedCommandBuffer(VkDevice device, VkCommandPool pool, PFN_vkFreeCommandBuffers free, VkCommandBuffer buffer)
        : device_(device), pool_(pool), free_(free), buffer_(buffer) {}
    OwnedCommandBuffer(OwnedCommandBuffer&& other) noexcept
        : device_(other.device_), pool_(other.pool_), free_(other.free_), buffer_(std::exchange(other.buffer_, nullptr)) {}
    OwnedCommandBuffer& operator=(OwnedCommandBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            pool_ = other.pool_;
            free_ = other.free_;
            buffer_ = std::exchange(other.buffer_, nullptr);
        }
        return *this;
    }
    OwnedCommandBuffer(const OwnedCommandBuffer&) = delete;
    OwnedCommandBuffer& operator=(const OwnedCommandBuffer&) = delete;
    ~OwnedCommandBuffer() { reset(); }

    VkCommandBuffer get() const { return buffer_; }
    void reset() {
        if (buffer_) {
            VkCommandBuffer buffer = std::exchange(buffer_, nullptr);
            free_(device_, pool_, 1, &buffer);
        }
    }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    PFN_vkFreeCommandBuffers free_ = nullptr;
    VkCommandBuffer buffer_ = nullptr;
};

// A mapping of device memory, unmapped when it goes (before its memory is freed:
// declare it after the memory's owner).
class OwnedMapping {
public:
    OwnedMapping() = default;
    OwnedMapping(VkDevice device, PFN_vkUnmapMemory unmap, VkDeviceMemory memory, void* data)
        : device_(device), unmap_(unmap), memory_(memory), data_(data) {}
    OwnedMapping(OwnedMapping&& other) noexcept
        : device_(other.device_), unmap_(other.unmap_), memory_(other.memory_), data_(std::exchange(other.data_, nullptr)) {}
    OwnedMapping& operator=(OwnedMapping&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            unmap_ = other.unmap_;
            memory_ = other.memory_;
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    OwnedMapping(const OwnedMapping&) = delete;
    OwnedMapping& operator=(const OwnedMapping&) = delete;
    ~OwnedMapping() { reset(); }

    void* get() const { return data_; }
    void reset() {
        if (data_) {
            data_ = nullptr;
            unmap_(device_, memory_);
        }
    }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    PFN_vkUnmapMemory unmap_ = nullptr;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    void* data_ = nullptr;
};

}  // namespace vantorel::tools::vk_probe
