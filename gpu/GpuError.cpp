/*
 * Keeps one error code and text per thread and turns failed Vulkan results into exceptions. A
 * failed call leaves through throw_vk_error as an Error, guarded() catches it and stores it with
 * set_last_error, and the text can then be fetched on that same thread. Stored and copied texts
 * are cut to the size of their buffer and stay terminated.
 */
#include "GpuError.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexo::gpu {

namespace {
thread_local LastError tls_last_error;
}

LastError& last_error() { return tls_last_error; }

void set_last_error(int code, const std::string& text) {
    LastError& e = tls_last_error;
    e.code = code;
    // One byte is kept for the terminator, so at most 1023 bytes of text remain.
    size_t n = std::min(text.size(), sizeof(e.text) - 1);
    std::memcpy(e.text, text.data(), n);
    e.text[n] = '\0';
}

void clear_last_error() {
    tls_last_error.code = 0;
    tls_last_error.text[0] = '\0';
}

std::string last_error_text() { return tls_last_error.text; }

void copy_text_to(const std::string& text, char* buf, int len) {
    if (!buf || len <= 0) return;
    // A len of 10 takes 9 bytes of text and the terminator; a len of 1 yields just the terminator.
    size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Taking int32_t instead of VkResult keeps the Vulkan header out of GpuError.h.
const char* vk_result_name(int32_t result) {
    switch (result) {
        case VK_SUCCESS:
            return "VK_SUCCESS";
        case VK_NOT_READY:
            return "VK_NOT_READY";
        case VK_TIMEOUT:
            return "VK_TIMEOUT";
        case VK_INCOMPLETE:
            return "VK_INCOMPLETE";
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST:
            return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED:
            return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_LAYER_NOT_PRESENT:
            return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_TOO_MANY_OBJECTS:
            return "VK_ERROR_TOO_MANY_OBJECTS";
        case VK_ERROR_FORMAT_NOT_SUPPORTED:
            return "VK_ERROR_FORMAT_NOT_SUPPORTED";
        case VK_ERROR_FRAGMENTED_POOL:
            return "VK_ERROR_FRAGMENTED_POOL";
        case VK_ERROR_UNKNOWN:
            return "VK_ERROR_UNKNOWN";
        case VK_ERROR_OUT_OF_POOL_MEMORY:
            return "VK_ERROR_OUT_OF_POOL_MEMORY";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE:
            return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
        case VK_ERROR_FRAGMENTATION:
            return "VK_ERROR_FRAGMENTATION";
        case VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS:
            return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
        default:
            return "unknown VkResult";
    }
}

// VK_ERROR_DEVICE_LOST (-4) becomes code 3004. The code loses the sign: VK_TIMEOUT (2) and
// VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) both give 3002, which is also kErrNoMemoryType, so the text
// carries the name and the signed value.
void throw_vk_error(int32_t result, const std::string& label) {
    char text[512];
    std::snprintf(text, sizeof(text), "%s: %s (%d)", label.c_str(), vk_result_name(result),
                  static_cast<int>(result));
    // |result| in 64 bits: INT32_MIN has no 32-bit absolute value.
    long long code = kErrVulkanBase + std::llabs(static_cast<long long>(result));
    // INT32_MIN would give 2147486648, beyond an int, and is capped.
    throw Error(static_cast<int>(code > INT32_MAX ? INT32_MAX : code), text);
}

}  // namespace vexo::gpu
