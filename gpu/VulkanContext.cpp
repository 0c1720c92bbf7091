/*
 * Brings up one Vulkan compute device for the whole process and hands out its compute pipelines.
 * The first successful call to get_context loads the Vulkan library, creates an instance, rates
 * the devices found, picks one and creates the logical device, a queue and a pipeline layout. All
 * Vulkan calls go through one shared function table, filled in stages because each stage needs a
 * handle made by the one before. Pipelines are built on first request and cached in the context. A
 * failed start is undone by destroy_context, and the next get_context call tries again.
 */
#include "VulkanContext.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "GpuError.h"

namespace vexo::gpu {

namespace spirv {
// SPIR-V words of the kernels. The sizes are in bytes, as shader module creation expects, not in
// words.
extern const uint32_t fft_radix[];
extern const size_t fft_radix_bytes;
extern const uint32_t fft_radix_fp32[];
extern const size_t fft_radix_fp32_bytes;
extern const uint32_t fft_project[];
extern const size_t fft_project_bytes;
extern const uint32_t fft_project_fp32[];
extern const size_t fft_project_fp32_bytes;
}  // namespace spirv

namespace {

// One table for the process. Its device functions come from vkGetDeviceProcAddr and are valid only
// for the device they were fetched for, so it serves one context at a time.
VulkanFunctions g_vk;
void* g_loader = nullptr;  // stays loaded for the life of the process
// Guards g_context and is held during the whole creation, which also writes g_vk.
std::mutex g_context_mutex;
VulkanContext* g_context = nullptr;  // never destroyed once made

// The kernel tables stay empty until the first get_context call, and kernel_info returns null
// until then.
std::once_flag g_kernels_once;
KernelInfo g_kernels_fp64[2];
KernelInfo g_kernels_fp32[2];
bool g_kernels_ready = false;

// Both tables have two entries, indexed by the kernel constants. A further kernel needs larger
// arrays and a wider range check in kernel_info.
void register_kernels() {
    g_kernels_fp64[kKernelRadix] = {spirv::fft_radix, spirv::fft_radix_bytes, "fft_radix"};
    g_kernels_fp64[kKernelProject] = {spirv::fft_project, spirv::fft_project_bytes, "fft_project"};
    g_kernels_fp32[kKernelRadix] = {spirv::fft_radix_fp32, spirv::fft_radix_fp32_bytes, "fft_radix_fp32"};
    g_kernels_fp32[kKernelProject] = {spirv::fft_project_fp32, spirv::fft_project_fp32_bytes,
                                      "fft_project_fp32"};
    g_kernels_ready = true;
}

// Only the exact text "1" counts; "true", "yes" or "01" read as off.
bool env_is_one(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

// Can be called again after a failure: whatever was already found is kept, and only the missing
// step is repeated.
void load_loader() {
    if (!g_loader) {
        // The versioned name is what the loader package installs; the plain name
        // only comes with development files.
        g_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!g_loader) g_loader = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
        if (!g_loader) throw Error(kErrNoVulkan, "Vulkan loader (libvulkan.so.1) not found");
    }
    if (!g_vk.vkGetInstanceProcAddr) {
        g_vk.vkGetInstanceProcAddr =
            reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(g_loader, "vkGetInstanceProcAddr"));
        if (!g_vk.vkGetInstanceProcAddr)
            throw Error(kErrNoVulkan, "vkGetInstanceProcAddr not exported by the Vulkan loader");
    }
}

// Fetches a function the code can't do without, taking the pointer type from the table field.
// Functions that may be absent are fetched directly in init_vulkan, where null is not an error.
template <class T>
void bind_instance(VkInstance inst, T& fn, const char* name) {
    fn = reinterpret_cast<T>(g_vk.vkGetInstanceProcAddr(inst, name));
    if (!fn) throw Error(kErrNoVulkan, std::string("Missing Vulkan instance function ") + name);
}

// The device counterpart of bind_instance. It needs vkGetDeviceProcAddr, so that must be bound
// first.
template <class T>
void bind_device(VkDevice dev, T& fn, const char* name) {
    fn = reinterpret_cast<T>(g_vk.vkGetDeviceProcAddr(dev, name));
    if (!fn) throw Error(kErrNoVulkan, std::string("Missing Vulkan device function ") + name);
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Asks for the count, then for the list. Any failure gives an empty list, which callers treat as
// the extension not being there.
std::vector<VkExtensionProperties> instance_extensions() {
    std::vector<VkExtensionProperties> out;
    if (!g_vk.vkEnumerateInstanceExtensionProperties) return out;
    uint32_t n = 0;
    if (g_vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS) return {};
    out.resize(n);
    // Only negative codes are errors. VK_INCOMPLETE is positive and means the list grew between
    // the two calls; the entries received are still usable.
    if (g_vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, out.data()) < 0) return {};
    // The second call may return fewer entries than the first announced, so the unused tail is cut
    // off.
    out.resize(n);
    return out;
}

std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice pd) {
    uint32_t n = 0;
    if (g_vk.vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr) != VK_SUCCESS) return {};
    std::vector<VkExtensionProperties> out(n);
    if (g_vk.vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, out.data()) < 0) return {};
    out.resize(n);
    return out;
}

// Rates one device without creating anything. The first requirement not met sets a reason and
// returns, so the later fields keep their defaults; a candidate is usable only while its reason is
// empty.
DeviceCandidate evaluate_device(VkPhysicalDevice pd) {
    DeviceCandidate c;
    c.physical_device = pd;
    g_vk.vkGetPhysicalDeviceProperties(pd, &c.properties);
    // This check comes before the feature query, because the Vulkan 1.2 feature structure chained
    // there is only defined for devices of that version.
    if (c.properties.apiVersion < VK_API_VERSION_1_2) {
        c.reason = "Vulkan 1.2 is required";
        return c;
    }
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    g_vk.vkGetPhysicalDeviceFeatures2(pd, &f2);
    c.has_int64 = f2.features.shaderInt64 == VK_TRUE;
    // The environment switch makes an FP64 device look like one without it, so the FP32 path can
    // be exercised on any hardware.
    c.has_fp64 = f2.features.shaderFloat64 == VK_TRUE && !env_is_one("VEXO_VULKAN_NO_FP64");
    // init_vulkan enables this feature unconditionally, and device creation would fail without it.
    if (f12.bufferDeviceAddress != VK_TRUE) {
        c.reason = "GPU without bufferDeviceAddress";
        return c;
    }
    if (!compute_limits_sufficient(c.properties.limits)) {
        c.reason = "insufficient compute limits";
        return c;
    }
    uint32_t nf = 0;
    g_vk.vkGetPhysicalDeviceQueueFamilyProperties(pd, &nf, nullptr);
    std::vector<VkQueueFamilyProperties> families(nf);
    g_vk.vkGetPhysicalDeviceQueueFamilyProperties(pd, &nf, families.data());
    families.resize(nf);
    int qf = choose_queue_family(families);
    if (qf < 0) {
        c.reason = "no compute queue";
        return c;
    }
    c.queue_family = static_cast<uint32_t>(qf);
    VkPhysicalDeviceMemoryProperties mp{};
    g_vk.vkGetPhysicalDeviceMemoryProperties(pd, &mp);
    // Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB count as 8 GiB.
    for (uint32_t i = 0; i < mp.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
        if ((mp.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            mp.memoryHeaps[i].size > c.device_local_bytes)
            c.device_local_bytes = mp.memoryHeaps[i].size;
    c.score = device_type_score(c.properties.deviceType);
    return c;
}

std::string candidate_name(const DeviceCandidate& c) { return c.properties.deviceName; }

// Fills ctx step by step and throws at the first failure. Each handle is either valid or null at
// that point, which destroy_context relies on to release just what was made. The caller holds
// g_context_mutex.
void init_vulkan(VulkanContext& ctx) {
    load_loader();
    // A retry after a failed attempt binds everything afresh.
    PFN_vkGetInstanceProcAddr gipa = g_vk.vkGetInstanceProcAddr;
    // Pointers from the earlier attempt belong to an instance or device that is gone.
    // destroy_context uses non-null entries as they are, so stale ones must not survive.
    g_vk = VulkanFunctions{};
    g_vk.vkGetInstanceProcAddr = gipa;
    // With a null instance only the global functions can be fetched; the others have to wait until
    // the instance exists.
    g_vk.vkCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(g_vk.vkGetInstanceProcAddr(nullptr, "vkCreateInstance"));
    if (!g_vk.vkCreateInstance) throw Error(kErrNoVulkan, "Vulkan loader is unusable");
    g_vk.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        g_vk.vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    g_vk.vkEnumerateInstanceExtensionProperties =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
            g_vk.vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceExtensionProperties"));

    // A Vulkan 1.0 loader doesn't have vkEnumerateInstanceVersion, so a null pointer means version
    // 1.0 and is rejected just below.
    uint32_t version = VK_API_VERSION_1_0;
    if (g_vk.vkEnumerateInstanceVersion && g_vk.vkEnumerateInstanceVersion(&version) != VK_SUCCESS)
        version = VK_API_VERSION_1_0;
    if (version < VK_API_VERSION_1_2)
        throw Error(kErrNoSuitableDevice, "Vulkan 1.2 loader/runtime is required");

    std::vector<const char*> exts;
    VkInstanceCreateFlags flags = 0;
    // Loaders with this extension hide drivers that are not fully conformant, such as layers over
    // another graphics API, unless the flag is set. The flag is only valid with the extension
    // enabled, so the two go together.
    if (has_extension(instance_extensions(), "VK_KHR_portability_enumeration")) {
        exts.push_back("VK_KHR_portability_enumeration");
        flags |= 0x00000001;  // VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR
    }
    std::vector<const char*> layers;
    if (env_is_one("VEXO_VULKAN_VALIDATION")) layers.push_back("VK_LAYER_KHRONOS_validation");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "VexoRoddier";
    app.applicationVersion = 0;
    app.pEngineName = "vexo_gpu";
    app.engineVersion = 0;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.flags = flags;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<uint32_t>(exts.size());
    ici.ppEnabledExtensionNames = exts.data();
    ici.enabledLayerCount = static_cast<uint32_t>(layers.size());
    ici.ppEnabledLayerNames = layers.data();
    VkResult r = g_vk.vkCreateInstance(&ici, nullptr, &ctx.instance);
    // Validation is a debugging aid: if it was requested but is not installed, start without it
    // instead of failing.
    if (r == VK_ERROR_LAYER_NOT_PRESENT && !layers.empty()) {
        ici.enabledLayerCount = 0;
        ici.ppEnabledLayerNames = nullptr;
        r = g_vk.vkCreateInstance(&ici, nullptr, &ctx.instance);
    }
    // Here the loader is present but has no usable driver, so this is reported as missing Vulkan
    // and not as a general call failure.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER) {
        // The handle is undefined after a failed creation, and destroy_context would try to
        // destroy anything that is not null.
        ctx.instance = VK_NULL_HANDLE;
        throw Error(kErrNoVulkan, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
    }
    if (r != VK_SUCCESS) {
        ctx.instance = VK_NULL_HANDLE;
        throw_vk_error(r, "vkCreateInstance");
    }

    VkInstance inst = ctx.instance;
    // Bound first, so a missing function further down still leaves a way to destroy the instance.
    bind_instance(inst, g_vk.vkDestroyInstance, "vkDestroyInstance");
    bind_instance(inst, g_vk.vkEnumeratePhysicalDevices, "vkEnumeratePhysicalDevices");
    bind_instance(inst, g_vk.vkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties");
    bind_instance(inst, g_vk.vkGetPhysicalDeviceFeatures2, "vkGetPhysicalDeviceFeatures2");
    bind_instance(inst, g_vk.vkGetPhysicalDeviceQueueFamilyProperties,
                  "vkGetPhysicalDeviceQueueFamilyProperties");
    bind_instance(inst, g_vk.vkGetPhysicalDeviceMemoryProperties, "vkGetPhysicalDeviceMemoryProperties");
    bind_instance(inst, g_vk.vkCreateDevice, "vkCreateDevice");
    bind_instance(inst, g_vk.vkGetDeviceProcAddr, "vkGetDeviceProcAddr");
    bind_instance(inst, g_vk.vkEnumerateDeviceExtensionProperties, "vkEnumerateDeviceExtensionProperties");
    bind_instance(inst, g_vk.vkGetPhysicalDeviceMemoryProperties2, "vkGetPhysicalDeviceMemoryProperties2");
    // Optional: if it is missing, max_allocation_bytes keeps its initial value.
    g_vk.vkGetPhysicalDeviceProperties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        g_vk.vkGetInstanceProcAddr(inst, "vkGetPhysicalDeviceProperties2"));

    uint32_t count = 0;
    check_vk(g_vk.vkEnumeratePhysicalDevices(inst, &count, nullptr), "vkEnumeratePhysicalDevices");
    if (count == 0) throw Error(kErrNoVulkan, "No Vulkan device");
    std::vector<VkPhysicalDevice> pds(count);
    r = g_vk.vkEnumeratePhysicalDevices(inst, &count, pds.data());
    // VK_INCOMPLETE is accepted here too; devices that appeared between the two calls are simply
    // not considered.
    if (r < 0) throw_vk_error(r, "vkEnumeratePhysicalDevices");
    pds.resize(count);
    if (pds.empty()) throw Error(kErrNoVulkan, "No Vulkan device");
    std::vector<DeviceCandidate> candidates;
    // Unsuitable devices stay in the list, so that positions match the driver's enumeration order,
    // which is what VEXO_VULKAN_DEVICE refers to.
    for (VkPhysicalDevice pd : pds) candidates.push_back(evaluate_device(pd));

    // choose_device either returns a valid index or throws, so the result needs no check. The
    // reference points into candidates, which must not change while it is used.
    const DeviceCandidate& chosen = candidates[choose_device(candidates, std::getenv("VEXO_VULKAN_DEVICE"))];
    ctx.physical_device = chosen.physical_device;
    ctx.properties = chosen.properties;
    ctx.queue_family = chosen.queue_family;
    ctx.device_name = chosen.properties.deviceName;
    ctx.has_fp64 = chosen.has_fp64;
    // Bytes to GiB, dividing by 2^30: 8589934592 bytes become 8.0.
    ctx.device_local_gib = static_cast<double>(chosen.device_local_bytes) / 1073741824.0;
    g_vk.vkGetPhysicalDeviceMemoryProperties(ctx.physical_device, &ctx.memory_properties);
    if (g_vk.vkGetPhysicalDeviceProperties2) {
        VkPhysicalDeviceMaintenance3Properties m3{};
        m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &m3;
        g_vk.vkGetPhysicalDeviceProperties2(ctx.physical_device, &p2);
        ctx.max_allocation_bytes = m3.maxMemoryAllocationSize;
    }

    // The queue, feature and extension structures are only pointed to, so they must stay alive
    // until vkCreateDevice returns.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = ctx.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f12.bufferDeviceAddress = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    // Requesting an unsupported feature makes device creation fail, so these follow what
    // evaluate_device found. FP64 also stays off when the environment disabled it.
    f2.features.shaderFloat64 = ctx.has_fp64 ? VK_TRUE : VK_FALSE;
    f2.features.shaderInt64 = chosen.has_int64 ? VK_TRUE : VK_FALSE;
    std::vector<const char*> dexts;
    // Vulkan requires this extension to be enabled on any device that lists it.
    if (has_extension(device_extensions(ctx.physical_device), "VK_KHR_portability_subset"))
        dexts.push_back("VK_KHR_portability_subset");
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The features travel in this chain, so pEnabledFeatures has to stay null.
    dci.pNext = &f2;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<uint32_t>(dexts.size());
    dci.ppEnabledExtensionNames = dexts.data();
    r = g_vk.vkCreateDevice(ctx.physical_device, &dci, nullptr, &ctx.device);
    if (r != VK_SUCCESS) {
        ctx.device = VK_NULL_HANDLE;
        throw_vk_error(r, "vkCreateDevice");
    }

    VkDevice dev = ctx.device;
    // vkDestroyDevice first, so a later failure can still free the device.
    bind_device(dev, g_vk.vkDestroyDevice, "vkDestroyDevice");
    bind_device(dev, g_vk.vkGetDeviceQueue, "vkGetDeviceQueue");
    bind_device(dev, g_vk.vkDeviceWaitIdle, "vkDeviceWaitIdle");
    bind_device(dev, g_vk.vkCreateBuffer, "vkCreateBuffer");
    bind_device(dev, g_vk.vkDestroyBuffer, "vkDestroyBuffer");
    bind_device(dev, g_vk.vkGetBufferMemoryRequirements, "vkGetBufferMemoryRequirements");
    bind_device(dev, g_vk.vkAllocateMemory, "vkAllocateMemory");
    bind_device(dev, g_vk.vkFreeMemory, "vkFreeMemory");
    bind_device(dev, g_vk.vkBindBufferMemory, "vkBindBufferMemory");
    bind_device(dev, g_vk.vkMapMemory, "vkMapMemory");
    bind_device(dev, g_vk.vkUnmapMemory, "vkUnmapMemory");
    bind_device(dev, g_vk.vkGetBufferDeviceAddress, "vkGetBufferDeviceAddress");
    bind_device(dev, g_vk.vkCreateShaderModule, "vkCreateShaderModule");
    bind_device(dev, g_vk.vkDestroyShaderModule, "vkDestroyShaderModule");
    bind_device(dev, g_vk.vkCreatePipelineLayout, "vkCreatePipelineLayout");
    bind_device(dev, g_vk.vkDestroyPipelineLayout, "vkDestroyPipelineLayout");
    bind_device(dev, g_vk.vkCreateComputePipelines, "vkCreateComputePipelines");
    bind_device(dev, g_vk.vkDestroyPipeline, "vkDestroyPipeline");
    bind_device(dev, g_vk.vkCreateCommandPool, "vkCreateCommandPool");
    bind_device(dev, g_vk.vkDestroyCommandPool, "vkDestroyCommandPool");
    bind_device(dev, g_vk.vkAllocateCommandBuffers, "vkAllocateCommandBuffers");
    bind_device(dev, g_vk.vkBeginCommandBuffer, "vkBeginCommandBuffer");
    bind_device(dev, g_vk.vkEndCommandBuffer, "vkEndCommandBuffer");
    bind_device(dev, g_vk.vkResetCommandBuffer, "vkResetCommandBuffer");
    bind_device(dev, g_vk.vkCmdBindPipeline, "vkCmdBindPipeline");
    bind_device(dev, g_vk.vkCmdPushConstants, "vkCmdPushConstants");
    bind_device(dev, g_vk.vkCmdDispatch, "vkCmdDispatch");
    bind_device(dev, g_vk.vkCmdPipelineBarrier, "vkCmdPipelineBarrier");
    bind_device(dev, g_vk.vkCmdCopyBuffer, "vkCmdCopyBuffer");
    bind_device(dev, g_vk.vkCmdFillBuffer, "vkCmdFillBuffer");
    bind_device(dev, g_vk.vkCreateFence, "vkCreateFence");
    bind_device(dev, g_vk.vkDestroyFence, "vkDestroyFence");
    bind_device(dev, g_vk.vkResetFences, "vkResetFences");
    bind_device(dev, g_vk.vkWaitForFences, "vkWaitForFences");
    bind_device(dev, g_vk.vkQueueSubmit, "vkQueueSubmit");
    // The queue belongs to the device and is not destroyed separately.
    g_vk.vkGetDeviceQueue(dev, ctx.queue_family, 0, &ctx.queue);

    // One layout serves all kernels: 128 bytes of push constants and no descriptor sets, so a
    // kernel can't be given buffers through bindings. The size matches the minimum that
    // compute_limits_sufficient demands.
    VkPushConstantRange range{};
    range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    range.offset = 0;
    range.size = 128;
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.pushConstantRangeCount = 1;
    plci.pPushConstantRanges = &range;
    r = g_vk.vkCreatePipelineLayout(dev, &plci, nullptr, &ctx.pipeline_layout);
    if (r != VK_SUCCESS) {
        ctx.pipeline_layout = VK_NULL_HANDLE;
        throw_vk_error(r, "vkCreatePipelineLayout");
    }
}

}  // namespace

// The entries are null until get_context has succeeded, so call that first.
VulkanFunctions& vk() { return g_vk; }

// Higher is better. Zero for a CPU device keeps it below the automatic choice's threshold of 1,
// while unknown types still qualify as a last resort.
int device_type_score(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return 0;
        default:
            return 1;
    }
}

// Minimum limits for running the kernels. A device offering only 128 invocations per workgroup is
// turned down even if its other limits are ample.
bool compute_limits_sufficient(const VkPhysicalDeviceLimits& l) {
    return l.maxComputeWorkGroupInvocations >= 256 && l.maxComputeWorkGroupSize[0] >= 256 &&
           l.maxComputeWorkGroupSize[1] >= 16 && l.maxPushConstantsSize >= 128 &&
           l.maxComputeSharedMemorySize >= 16384;
}

// Takes the first compute family, but lets the first one that also has graphics replace it. With
// transfer, compute, graphics+compute the result is 2; with no compute family it is -1.
int choose_queue_family(const std::vector<VkQueueFamilyProperties>& families) {
    int taken = -1;
    bool taken_graphics = false;
    for (size_t i = 0; i < families.size(); ++i) {
        const auto& f = families[i];
        if (!(f.queueFlags & VK_QUEUE_COMPUTE_BIT) || f.queueCount == 0) continue;
        bool graphics = (f.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
        if (taken < 0 || (graphics && !taken_graphics)) {
            taken = static_cast<int>(i);
            taken_graphics = graphics;
        }
    }
    return taken;
}

// Returns an index into candidates, either the one named by device_env or the best by rating. An
// unusable named device is an error, with no fallback to another one.
size_t choose_device(const std::vector<DeviceCandidate>& candidates, const char* device_env) {
    if (device_env && *device_env) {
        // Only a plain decimal index is accepted: a typo must not quietly pick
        // the first device.
        std::string v(device_env);
        size_t b = v.find_first_not_of(" \t");
        size_t e = v.find_last_not_of(" \t");
        // A value of blanks alone becomes empty here and is rejected below as not an index, unlike
        // an empty variable, which means automatic choice.
        std::string t = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
        // The sign is handled by hand because strtoull accepts "-1" and wraps it to a huge number.
        // This way it gets a range error, while "+1" means 1.
        bool negative = !t.empty() && t[0] == '-';
        std::string digits = negative || (!t.empty() && t[0] == '+') ? t.substr(1) : t;
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            throw Error(kErrNoVulkan, "VEXO_VULKAN_DEVICE is not a device index: \"" + v + "\"");
        if (negative) throw Error(kErrNoVulkan, "VEXO_VULKAN_DEVICE index out of range");
        // strtoull reports overflow only through errno and doesn't clear it on success, so an old
        // ERANGE would be mistaken for a new one.
        errno = 0;
        unsigned long long idx = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE || idx >= candidates.size())
            throw Error(kErrNoVulkan, "VEXO_VULKAN_DEVICE index out of range");
        const DeviceCandidate& c = candidates[idx];
        // The score is not checked, so a CPU device can be used when named explicitly, as long as
        // it meets the requirements.
        if (!c.reason.empty()) throw Error(kErrNoSuitableDevice, candidate_name(c) + ": " + c.reason);
        return static_cast<size_t>(idx);
    }
    long best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const DeviceCandidate& c = candidates[i];
        if (!c.reason.empty() || c.score < 1) continue;
        if (best < 0) {
            best = static_cast<long>(i);
            continue;
        }
        const DeviceCandidate& b = candidates[static_cast<size_t>(best)];
        // Compares type first, then FP64 support, then memory. A discrete GPU without FP64
        // therefore beats an integrated one with it, however much memory that has. On a full tie
        // the earlier device stays.
        bool better =
            c.score > b.score || (c.score == b.score && c.has_fp64 && !b.has_fp64) ||
            (c.score == b.score && c.has_fp64 == b.has_fp64 && c.device_local_bytes > b.device_local_bytes);
        if (better) best = static_cast<long>(i);
    }
    if (best < 0) {
        std::string text = "No suitable Vulkan GPU";
        // Lists why each device was rejected. A device passed over only for its score has no
        // reason and doesn't appear.
        for (const auto& c : candidates)
            if (!c.reason.empty()) text += "; " + candidate_name(c) + ": " + c.reason;
        throw Error(kErrNoSuitableDevice, text);
    }
    return static_cast<size_t>(best);
}

// The result points into static tables, so it stays valid and must not be freed. Null means an
// unknown kernel or that get_context has not run yet.
const KernelInfo* kernel_info(int kernel, bool fp32) {
    if (!g_kernels_ready || kernel < 0 || kernel > 1) return nullptr;
    return fp32 ? &g_kernels_fp32[kernel] : &g_kernels_fp64[kernel];
}

// Returns null instead of starting Vulkan, for callers that only want to act on a context already
// made. It waits if another thread is creating one.
VulkanContext* existing_context() {
    std::lock_guard<std::mutex> lock(g_context_mutex);
    return g_context;
}

// Creates the context on first use. Threads arriving meanwhile wait on the lock and get the same
// one; after a failure g_context is still null, so the next call starts over.
VulkanContext& get_context() {
    std::call_once(g_kernels_once, register_kernels);
    std::lock_guard<std::mutex> lock(g_context_mutex);
    if (g_context) return *g_context;
    auto ctx = std::make_unique<VulkanContext>();
    try {
        init_vulkan(*ctx);
    } catch (...) {
        // The unique_ptr only frees the structure. The Vulkan objects in it have to be released
        // here, before the exception leaves.
        destroy_context(ctx.get());
        throw;
    }
    // Published only when complete, so existing_context can't return a half-built context.
    g_context = ctx.release();
    return *g_context;
}

// Returns the cached pipeline for this kernel and precision, building it on the first request. The
// context owns it until destroy_context, so callers must not destroy it.
VkPipeline get_pipeline(VulkanContext& ctx, int kernel, bool fp32) {
    const KernelInfo* info = kernel_info(kernel, fp32);
    if (!info || !info->code) throw Error(kErrNoSuitableDevice, "unknown GPU kernel");
    // Checked before the cache and before any Vulkan call, since the FP64 shaders need a feature
    // that was not enabled on this device.
    if (!fp32 && !ctx.has_fp64)
        throw Error(kErrNoFp64, "GPU without FP64 shader support (shaderFloat64): use FP32");
    // Held while the pipeline is built, so two threads asking for the same one can't both create
    // it and lose a handle.
    std::lock_guard<std::mutex> lock(ctx.pipeline_mutex);
    auto key = std::make_pair(kernel, fp32);
    auto it = ctx.pipelines.find(key);
    if (it != ctx.pipelines.end()) return it->second;
    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    smci.codeSize = info->bytes;
    smci.pCode = info->code;
    VkShaderModule module = VK_NULL_HANDLE;
    check_vk(g_vk.vkCreateShaderModule(ctx.device, &smci, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = module;
    cpci.stage.pName = "main";
    cpci.layout = ctx.pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r = g_vk.vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline);
    // The module is needed only while the pipeline is created. Destroying it before the result is
    // checked covers the failure path as well.
    g_vk.vkDestroyShaderModule(ctx.device, module, nullptr);
    if (r != VK_SUCCESS) throw_vk_error(r, std::string("Create pipeline ") + info->name);
    // Only a successful build is stored, so a failed one is tried again at the next request.
    ctx.pipelines[key] = pipeline;
    return pipeline;
}

// Releases the Vulkan objects but not the structure itself, and leaves g_context alone. Handles
// are set to null afterwards, so a second call finds nothing to do.
void destroy_context(VulkanContext* ctx) {
    if (!ctx) return;
    // A creation that failed half-way may not have bound the destroyers yet.
    if (ctx->instance && !g_vk.vkDestroyInstance && g_vk.vkGetInstanceProcAddr)
        g_vk.vkDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(
            g_vk.vkGetInstanceProcAddr(ctx->instance, "vkDestroyInstance"));
    if (ctx->device && !g_vk.vkDestroyDevice && g_vk.vkGetDeviceProcAddr)
        g_vk.vkDestroyDevice =
            reinterpret_cast<PFN_vkDestroyDevice>(g_vk.vkGetDeviceProcAddr(ctx->device, "vkDestroyDevice"));
    if (ctx->device) {
        // Work still running may use the pipelines, so the device has to be idle before they go.
        // Objects made from the device are destroyed before it, and the device before the
        // instance.
        if (g_vk.vkDeviceWaitIdle) g_vk.vkDeviceWaitIdle(ctx->device);
        if (g_vk.vkDestroyPipeline)
            for (auto& kv : ctx->pipelines) g_vk.vkDestroyPipeline(ctx->device, kv.second, nullptr);
        ctx->pipelines.clear();
        if (ctx->pipeline_layout && g_vk.vkDestroyPipelineLayout)
            g_vk.vkDestroyPipelineLayout(ctx->device, ctx->pipeline_layout, nullptr);
        ctx->pipeline_layout = VK_NULL_HANDLE;
        if (g_vk.vkDestroyDevice) g_vk.vkDestroyDevice(ctx->device, nullptr);
        ctx->device = VK_NULL_HANDLE;
    }
    if (ctx->instance && g_vk.vkDestroyInstance) g_vk.vkDestroyInstance(ctx->instance, nullptr);
    ctx->instance = VK_NULL_HANDLE;
}

}  // namespace vexo::gpu
