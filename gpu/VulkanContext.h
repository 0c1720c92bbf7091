// The process-wide Vulkan context: loader, instance, the chosen device, the
// bound entry points and the cache of compute pipelines.
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexo::gpu {

// Every Vulkan entry point the library uses, bound by name at context creation.
struct VulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
    // instance level
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 vkGetPhysicalDeviceFeatures2 = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkCreateDevice vkCreateDevice = nullptr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 vkGetPhysicalDeviceMemoryProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 =
        nullptr;  // optional: allocation limit
    // device level
    PFN_vkDestroyDevice vkDestroyDevice = nullptr;
    PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
    PFN_vkDeviceWaitIdle vkDeviceWaitIdle = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkUnmapMemory vkUnmapMemory = nullptr;
    PFN_vkGetBufferDeviceAddress vkGetBufferDeviceAddress = nullptr;
    PFN_vkCreateShaderModule vkCreateShaderModule = nullptr;
    PFN_vkDestroyShaderModule vkDestroyShaderModule = nullptr;
    PFN_vkCreatePipelineLayout vkCreatePipelineLayout = nullptr;
    PFN_vkDestroyPipelineLayout vkDestroyPipelineLayout = nullptr;
    PFN_vkCreateComputePipelines vkCreateComputePipelines = nullptr;
    PFN_vkDestroyPipeline vkDestroyPipeline = nullptr;
    PFN_vkCreateCommandPool vkCreateCommandPool = nullptr;
    PFN_vkDestroyCommandPool vkDestroyCommandPool = nullptr;
    PFN_vkAllocateCommandBuffers vkAllocateCommandBuffers = nullptr;
    PFN_vkBeginCommandBuffer vkBeginCommandBuffer = nullptr;
    PFN_vkEndCommandBuffer vkEndCommandBuffer = nullptr;
    PFN_vkResetCommandBuffer vkResetCommandBuffer = nullptr;
    PFN_vkCmdBindPipeline vkCmdBindPipeline = nullptr;
    PFN_vkCmdPushConstants vkCmdPushConstants = nullptr;
    PFN_vkCmdDispatch vkCmdDispatch = nullptr;
    PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier = nullptr;
    PFN_vkCmdCopyBuffer vkCmdCopyBuffer = nullptr;
    PFN_vkCmdFillBuffer vkCmdFillBuffer = nullptr;
    PFN_vkCreateFence vkCreateFence = nullptr;
    PFN_vkDestroyFence vkDestroyFence = nullptr;
    PFN_vkResetFences vkResetFences = nullptr;
    PFN_vkWaitForFences vkWaitForFences = nullptr;
    PFN_vkQueueSubmit vkQueueSubmit = nullptr;
};

// The process-wide bindings.
VulkanFunctions& vk();

// Kernel indices of the registry.
constexpr int kKernelRadix = 0;
constexpr int kKernelProject = 1;

struct KernelInfo {
    const uint32_t* code = nullptr;
    size_t bytes = 0;
    const char* name = "";
};

struct VulkanContext {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    VkDeviceSize max_allocation_bytes = 0;  // 0 when the driver does not tell
    std::string device_name;
    bool has_fp64 = false;
    double device_local_gib = 0.0;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::mutex queue_mutex;
    std::mutex pipeline_mutex;
    std::map<std::pair<int, bool>, VkPipeline> pipelines;
};

struct DeviceCandidate {
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    uint32_t queue_family = 0;
    bool has_int64 = false;
    bool has_fp64 = false;
    int score = 0;
    VkDeviceSize device_local_bytes = 0;
    std::string reason;  // empty: suitable
};

// The context, created on first use (kernel registry filled once); throws.
VulkanContext& get_context();
// The context when one exists, else null; creates nothing.
VulkanContext* existing_context();
VkPipeline get_pipeline(VulkanContext& ctx, int kernel, bool fp32);
void destroy_context(VulkanContext* ctx);

// Device choice, kept apart from Vulkan so it can be checked on its own.
// device_env: the value of VEXO_VULKAN_DEVICE (null when unset). Returns the
// index of the chosen candidate or throws the Error of the failed choice.
size_t choose_device(const std::vector<DeviceCandidate>& candidates, const char* device_env);
// Index of the compute queue family to use, or -1 when there is none.
int choose_queue_family(const std::vector<VkQueueFamilyProperties>& families);
// Score of a device type: discrete 4, integrated 3, virtual 2, CPU 0, other 1.
int device_type_score(VkPhysicalDeviceType type);
// Whether the limits allow the kernels.
bool compute_limits_sufficient(const VkPhysicalDeviceLimits& limits);

const KernelInfo* kernel_info(int kernel, bool fp32);

}  // namespace vexo::gpu
