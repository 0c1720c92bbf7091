// Device buffers reached by device address, and the one command stream that
// records, submits and waits for every transfer and dispatch.
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

#include "VulkanContext.h"

namespace vexo::gpu {

// Memory kinds of create_buffer.
constexpr int kMemDevice = 0;
constexpr int kMemUpload = 1;
constexpr int kMemDownload = 2;

// Largest host transfer per submission; bounds the staging memory.
constexpr uint64_t kStagingChunkBytes = 16u * 1024u * 1024u;

struct DeviceBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t capacity = 0;
    VkDeviceAddress address = 0;
    void* mapped = nullptr;
    bool empty() const { return buffer == VK_NULL_HANDLE; }
};

// Capacity of a buffer asked for with size bytes: a multiple of 16, at least 16.
uint64_t buffer_capacity(uint64_t size);
// Lowest memory type allowed by type_bits that has the kind's properties
// (first pass), else the fallback properties (second pass); -1 when none.
int choose_memory_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits, int kind);

DeviceBuffer create_buffer(VulkanContext& ctx, uint64_t size, int kind, const std::string& label);
void destroy_buffer(VulkanContext& ctx, DeviceBuffer& buf) noexcept;

class CommandStream {
  public:
    CommandStream(VulkanContext& ctx, bool fp32);
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    bool fp32() const { return fp32_; }
    VulkanContext& context() const { return ctx_; }

    void begin_commands();
    void pass_barrier();
    void record_dispatch(int kernel, const void* constants, uint32_t size, uint32_t gx, uint32_t gy);
    void submit_and_wait(const std::string& label);
    void upload(DeviceBuffer& dst, const void* host, uint64_t bytes, const std::string& label);
    void download(void* host, DeviceBuffer& src, uint64_t bytes, const std::string& label);

    // Number of submissions so far (each chunk of a transfer is one).
    uint64_t submissions() const { return submissions_; }
    const DeviceBuffer& upload_staging() const { return upload_staging_; }
    const DeviceBuffer& download_staging() const { return download_staging_; }

  private:
    void record_copy(VkBuffer src, uint64_t src_offset, VkBuffer dst, uint64_t dst_offset, uint64_t bytes);

    VulkanContext& ctx_;
    bool fp32_;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    DeviceBuffer upload_staging_;
    DeviceBuffer download_staging_;
    uint64_t submissions_ = 0;
};

}  // namespace vexo::gpu
