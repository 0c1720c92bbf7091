/*
 * Allocates Vulkan buffers with their own memory and runs recorded commands on the device one
 * submission at a time. A CommandStream owns a single command buffer and fence, so work follows a
 * fixed cycle: begin_commands, recording, then submit_and_wait, which returns once the device has
 * finished. Uploads and downloads use this cycle themselves, moving data in chunks through
 * host-visible staging buffers that are kept between calls. Failures are thrown as exceptions, and
 * create_buffer releases what it had built before passing one on.
 */
#include "DeviceBuffer.h"

#include <algorithm>
#include <cstring>

#include "GpuError.h"

namespace vexo::gpu {

// Rounds up to a multiple of 16 with a minimum of 16: 0 gives 16, 16 stays 16 and 17 gives 32. The
// minimum matters because Vulkan does not allow a buffer of size 0.
uint64_t buffer_capacity(uint64_t size) {
    if (size < 16) return 16;
    // Adding 15 to such a size would wrap and round to 0. The largest multiple of 16 is returned
    // in its place.
    if (size > UINT64_MAX - 15) return UINT64_MAX & ~uint64_t(15);
    return (size + 15) & ~uint64_t(15);
}

// Returns the lowest type index that the resource permits (bit i of type_bits set) and that has
// the wanted properties, or -1. The whole list is searched for the first choice before the second
// is tried.
int choose_memory_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits, int kind) {
    VkMemoryPropertyFlags first = 0, second = 0;
    switch (kind) {
        case kMemDevice:
            first = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            // No required flags, so the second pass accepts any permitted type if none is
            // device-local.
            second = 0;
            break;
        case kMemUpload:
            first = second = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        default:
            // Cached memory makes reads by the CPU fast, which is what a download buffer is for.
            // Plain coherent memory is the fallback.
            first = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            second = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
    }
    for (VkMemoryPropertyFlags want : {first, second}) {
        for (uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i)
            if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want)
                return static_cast<int>(i);
    }
    return -1;
}

// The returned buffer belongs to the caller, who has to pass it to destroy_buffer. Label only
// serves as the start of error messages.
DeviceBuffer create_buffer(VulkanContext& ctx, uint64_t size, int kind, const std::string& label) {
    VulkanFunctions& f = vk();
    DeviceBuffer b;
    b.capacity = buffer_capacity(size);
    // Refuse early what the device cannot hold in one allocation, so a huge
    // request gives a clear error instead of a driver failure.
    if (ctx.max_allocation_bytes != 0 && b.capacity > ctx.max_allocation_bytes)
        throw Error(kErrNoMemoryType, label + ": " + std::to_string(b.capacity) +
                                          " bytes exceed the device's largest allocation (" +
                                          std::to_string(ctx.max_allocation_bytes) + " bytes)");
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = b.capacity;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = f.vkCreateBuffer(ctx.device, &bci, nullptr, &b.buffer);
    if (r != VK_SUCCESS) {
        // After a failed call the handle is not to be relied on. This throw comes before the try
        // block, as there is nothing to release yet.
        b.buffer = VK_NULL_HANDLE;
        throw_vk_error(r, label);
    }
    // From here on the buffer exists, so a throw has to pass through the handler that destroys it.
    try {
        VkMemoryRequirements req{};
        f.vkGetBufferMemoryRequirements(ctx.device, b.buffer, &req);
        int type = choose_memory_type(ctx.memory_properties, req.memoryTypeBits, kind);
        if (type < 0) throw Error(kErrNoMemoryType, label + ": no suitable memory type");
        // A request larger than the whole heap can never succeed, so it is refused with a clear
        // message before the driver is asked.
        uint32_t heap = ctx.memory_properties.memoryTypes[type].heapIndex;
        if (heap < ctx.memory_properties.memoryHeapCount &&
            req.size > ctx.memory_properties.memoryHeaps[heap].size)
            throw Error(kErrNoMemoryType,
                        label + ": " + std::to_string(req.size) + " bytes exceed the device's memory heap");
        VkMemoryAllocateFlagsInfo flags{};
        flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        // Vulkan requires this flag on the memory of a buffer created with the device-address
        // usage bit.
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.pNext = &flags;
        // The driver's required size, which may exceed the capacity because of alignment or
        // padding.
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = static_cast<uint32_t>(type);
        r = f.vkAllocateMemory(ctx.device, &mai, nullptr, &b.memory);
        if (r != VK_SUCCESS) {
            // Nulled so that destroy_buffer in the handler does not free a handle that was never
            // allocated.
            b.memory = VK_NULL_HANDLE;
            throw_vk_error(r, label);
        }
        check_vk(f.vkBindBufferMemory(ctx.device, b.buffer, b.memory, 0), label);
        if (kind == kMemUpload || kind == kMemDownload) {
            // Upload and download buffers stay mapped until they are destroyed. Their memory type
            // is host-coherent, so no explicit flush or invalidate calls are needed.
            r = f.vkMapMemory(ctx.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
            if (r != VK_SUCCESS) {
                b.mapped = nullptr;
                throw_vk_error(r, label);
            }
        }
        VkBufferDeviceAddressInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        ai.buffer = b.buffer;
        // The address may only be queried once memory is bound, so this has to follow
        // vkBindBufferMemory.
        b.address = f.vkGetBufferDeviceAddress(ctx.device, &ai);
    } catch (...) {
        destroy_buffer(ctx, b);
        throw;
    }
    return b;
}

// Copes with a partly built buffer, since each handle is checked before use. The device must have
// finished with the buffer. The final reset drops the old handles so they are not destroyed twice.
void destroy_buffer(VulkanContext& ctx, DeviceBuffer& b) noexcept {
    VulkanFunctions& f = vk();
    if (b.mapped && b.memory) f.vkUnmapMemory(ctx.device, b.memory);
    if (b.buffer) f.vkDestroyBuffer(ctx.device, b.buffer, nullptr);
    if (b.memory) f.vkFreeMemory(ctx.device, b.memory, nullptr);
    b = DeviceBuffer{};
}

CommandStream::CommandStream(VulkanContext& ctx, bool fp32) : ctx_(ctx), fp32_(fp32) {
    VulkanFunctions& f = vk();
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag the pool would not permit the vkResetCommandBuffer call with which
    // begin_commands starts.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = ctx.queue_family;
    VkResult r = f.vkCreateCommandPool(ctx.device, &pci, nullptr, &command_pool_);
    if (r != VK_SUCCESS) {
        command_pool_ = VK_NULL_HANDLE;
        throw_vk_error(r, "vkCreateCommandPool");
    }
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = command_pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    r = f.vkAllocateCommandBuffers(ctx.device, &cai, &command_buffer_);
    if (r == VK_SUCCESS) {
        VkFenceCreateInfo fci{};
        fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        r = f.vkCreateFence(ctx.device, &fci, nullptr, &fence_);
    }
    // Handles failure of either the command buffer or the fence. A constructor that throws does
    // not get its destructor run, so the pool is destroyed here, which also frees a command buffer
    // taken from it.
    if (r != VK_SUCCESS) {
        f.vkDestroyCommandPool(ctx.device, command_pool_, nullptr);
        command_pool_ = VK_NULL_HANDLE;
        throw_vk_error(r, "Create command stream");
    }
}

// The command buffer needs no call of its own, as it goes with its pool.
CommandStream::~CommandStream() {
    VulkanFunctions& f = vk();
    destroy_buffer(ctx_, upload_staging_);
    destroy_buffer(ctx_, download_staging_);
    if (fence_) f.vkDestroyFence(ctx_.device, fence_, nullptr);
    if (command_pool_) f.vkDestroyCommandPool(ctx_.device, command_pool_, nullptr);
}

// Starts a new recording and discards the previous one. The earlier submission must have finished,
// because a command buffer still in use may not be reset.
void CommandStream::begin_commands() {
    VulkanFunctions& f = vk();
    check_vk(f.vkResetCommandBuffer(command_buffer_, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check_vk(f.vkBeginCommandBuffer(command_buffer_, &bi), "vkBeginCommandBuffer");
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // Makes writes of earlier submissions on this queue visible to the copies and shaders recorded
    // next, so callers need no barrier at the start of a recording.
    f.vkCmdPipelineBarrier(command_buffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb,
                           0, nullptr, 0, nullptr);
}

// Belongs between two passes of one recording when the later one uses what the earlier one wrote.
// Without it the device may overlap them, and the later pass could read old data.
void CommandStream::pass_barrier() {
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT;
    VkPipelineStageFlags stages = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    vk().vkCmdPipelineBarrier(command_buffer_, stages, stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// gx and gy count workgroups, not elements. The constants are written from offset 0, and the
// pipeline depends on the kernel and on the precision chosen when the stream was built.
void CommandStream::record_dispatch(int kernel, const void* constants, uint32_t size, uint32_t gx,
                                    uint32_t gy) {
    VulkanFunctions& f = vk();
    VkPipeline pipeline = get_pipeline(ctx_, kernel, fp32_);
    f.vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    f.vkCmdPushConstants(command_buffer_, ctx_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, size,
                         constants);
    f.vkCmdDispatch(command_buffer_, gx, gy, 1);
}

void CommandStream::submit_and_wait(const std::string& label) {
    VulkanFunctions& f = vk();
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    // Makes device writes visible to reads by the CPU. Waiting on the fence alone does not do
    // this, not even for coherent memory.
    f.vkCmdPipelineBarrier(command_buffer_,
                           VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
    check_vk(f.vkEndCommandBuffer(command_buffer_), label);
    // A fence must be unsignalled when it is submitted, and the previous cycle left it signalled.
    check_vk(f.vkResetFences(ctx_.device, 1, &fence_), label);
    {
        // Vulkan demands that access to a queue is serialised. The lock covers only the
        // submission, so another stream can submit while this one waits.
        std::lock_guard<std::mutex> lock(ctx_.queue_mutex);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &command_buffer_;
        check_vk(f.vkQueueSubmit(ctx_.queue, 1, &si, fence_), label);
    }
    ++submissions_;
    // Waits without a time limit. On return the command buffer and the staging memory may be used
    // again.
    check_vk(f.vkWaitForFences(ctx_.device, 1, &fence_, VK_TRUE, UINT64_MAX), label);
}

void CommandStream::record_copy(VkBuffer src, uint64_t src_offset, VkBuffer dst, uint64_t dst_offset,
                                uint64_t bytes) {
    VkBufferCopy region{};
    region.srcOffset = src_offset;
    region.dstOffset = dst_offset;
    region.size = bytes;
    vk().vkCmdCopyBuffer(command_buffer_, src, dst, 1, &region);
}

void CommandStream::upload(DeviceBuffer& dst, const void* host, uint64_t bytes, const std::string& label) {
    if (bytes == 0) return;
    if (dst.capacity < bytes) throw Error(kErrGeneric, label + ": upload exceeds buffer size");
    uint64_t chunk = std::min<uint64_t>(bytes, kStagingChunkBytes);
    // The staging buffer only grows. It is replaced when a larger chunk is needed and otherwise
    // reused by later uploads.
    if (upload_staging_.empty() || upload_staging_.capacity < chunk) {
        destroy_buffer(ctx_, upload_staging_);
        upload_staging_ = create_buffer(ctx_, chunk, kMemUpload, label);
    }
    const auto* src = static_cast<const unsigned char*>(host);
    // For 2.5 chunks of data this makes three submissions: two full ones and a last one of half a
    // chunk.
    for (uint64_t offset = 0; offset < bytes; offset += chunk) {
        uint64_t n = std::min(bytes - offset, chunk);
        // Overwriting the staging memory is allowed because submit_and_wait has completed the copy
        // of the previous chunk.
        std::memcpy(upload_staging_.mapped, src + offset, n);
        begin_commands();
        record_copy(upload_staging_.buffer, 0, dst.buffer, offset, n);
        submit_and_wait(label);
    }
}

// Mirror image of upload: the device copies a chunk into staging memory and the CPU then copies it
// out, so a large buffer needs only one chunk of host-visible memory.
void CommandStream::download(void* host, DeviceBuffer& src, uint64_t bytes, const std::string& label) {
    if (bytes == 0) return;
    if (src.capacity < bytes) throw Error(kErrGeneric, label + ": download exceeds buffer size");
    uint64_t chunk = std::min<uint64_t>(bytes, kStagingChunkBytes);
    if (download_staging_.empty() || download_staging_.capacity < chunk) {
        destroy_buffer(ctx_, download_staging_);
        download_staging_ = create_buffer(ctx_, chunk, kMemDownload, label);
    }
    auto* dst = static_cast<unsigned char*>(host);
    for (uint64_t offset = 0; offset < bytes; offset += chunk) {
        uint64_t n = std::min(bytes - offset, chunk);
        begin_commands();
        record_copy(src.buffer, offset, download_staging_.buffer, 0, n);
        submit_and_wait(label);
        // Must come after submit_and_wait. Before that the mapped memory may still hold the
        // previous chunk.
        std::memcpy(dst + offset, download_staging_.mapped, n);
    }
}

}  // namespace vexo::gpu
