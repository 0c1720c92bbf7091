// The C interface without a device: argument checks, codes and texts, the
// last-error record, device and memory choice, and the exported symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceBuffer.h"
#include "FftPlan.h"
#include "GpuError.h"
#include "VulkanContext.h"
#include "vexo_gpu_vulkan.h"

using namespace vexo::gpu;

namespace {

// Fetches the calling thread's text through the C interface and drops the code. 512 bytes hold the
// longest text an Error keeps, 511 characters plus the terminator.
std::string error_text() {
    char buf[512];
    vg_last_error(buf, sizeof(buf));
    return buf;
}

TEST(GpuInterface, AbiVersionAndSupportedLengths) {
    EXPECT_EQ(vg_abi_version(), 1);
    struct {
        int n, want;
    } cases[] = {{1, 1},    {2, 1},    {3, 1},       {5, 1},         {7, 1},  {49, 1},
                 {1000, 1}, {2048, 1}, {11, 0},      {0, 0},         {-4, 0}, {2 * 3 * 5 * 7 * 11, 0},
                 {13, 0},   {22, 0},   {1 << 30, 1}, {2147483647, 0}};
    // A length passes when 2, 3, 5 and 7 are its sole prime factors: 2310 fails because of its
    // factor 11, 1 << 30 is a pure power of two, and 2147483647 is itself prime. Zero and negative
    // lengths are refused.
    for (auto c : cases) EXPECT_EQ(vg_fft_supported(c.n), c.want) << c.n;
}

TEST(GpuInterface, RadixLists) {
    // Fours come first, then one leftover 2, then 3, 5 and 7. So 1000 = 8 * 125 gives 4, 2, 5, 5,
    // 5, and 2048 = 2^11 gives five fours and a 2.
    EXPECT_EQ(factor_radices(8), (std::vector<int>{4, 2}));
    EXPECT_EQ(factor_radices(12), (std::vector<int>{4, 3}));
    EXPECT_EQ(factor_radices(14), (std::vector<int>{2, 7}));
    EXPECT_EQ(factor_radices(1000), (std::vector<int>{4, 2, 5, 5, 5}));
    EXPECT_EQ(factor_radices(2048), (std::vector<int>{4, 4, 4, 4, 4, 2}));
    EXPECT_TRUE(factor_radices(22).empty());
    // Length 1 is supported but needs no pass, so an empty list alone doesn't mean that a length
    // is unsupported.
    EXPECT_TRUE(factor_radices(1).empty());
    EXPECT_TRUE(factor_radices(0).empty());
}

TEST(GpuInterface, BadArgumentsAndSizesNeedNoDevice) {
    // Room for 11 x 8 points of two doubles. Some sizes below are larger than that, which works
    // because they must be refused before any data is read.
    std::vector<double> data(2 * 11 * 8, 1.0);
    EXPECT_EQ(vg_fft2d(0, 8, 0, data.data()), -2);
    EXPECT_EQ(vg_last_error(nullptr, 0), -2);
    EXPECT_EQ(error_text(), "vg_fft2d: bad arguments");
    EXPECT_EQ(vg_fft2d(8, 8, 0, nullptr), -2);
    EXPECT_EQ(vg_fft2d(8, -1, 1, data.data()), -2);

    EXPECT_EQ(vg_fft2d(11, 8, 0, data.data()), -60);
    EXPECT_EQ(error_text(), "vg_fft2d: size not 2^a 3^b 5^c 7^d");
    EXPECT_EQ(vg_fft2d(22, 8, 0, data.data()), -60);
    EXPECT_EQ(vg_fft2d(8, 13, 1, data.data()), -60);
    // A length whose element count overflows the kernels' 32-bit indices.
    EXPECT_EQ(vg_fft2d(1 << 16, 1 << 16, 0, data.data()), -2);
    EXPECT_NE(error_text().find("vg_fft2d: bad arguments"), std::string::npos);

    double z[4] = {1, 2, 3, 4}, w[2] = {1, 1}, z0[4] = {0, 0, 0, 0};
    uint8_t mask[2] = {1, 0};
    // A mask without z0 is refused, whereas both being null is accepted further down.
    EXPECT_EQ(vg_fft_project(2, 1, 1, 0, z, w, nullptr, mask), -2);
    EXPECT_EQ(error_text(), "vg_fft_project: bad arguments");
    EXPECT_EQ(vg_fft_project(2, 1, -1, 0, z, w, z0, mask), -2);
    EXPECT_EQ(vg_fft_project(2, 1, 1, 0, nullptr, w, z0, mask), -2);
    EXPECT_EQ(vg_fft_project(2, 1, 1, 0, z, nullptr, z0, mask), -2);
    EXPECT_EQ(vg_fft_project(11, 1, 1, 0, z, w, z0, mask), -60);
    EXPECT_EQ(error_text(), "vg_fft_project: size not 2^a 3^b 5^c 7^d");

    // Zero iterations: success without touching z, even without a device.
    EXPECT_EQ(vg_fft_project(2, 1, 0, 3, z, w, z0, mask), 0);
    EXPECT_EQ(vg_fft_project(2, 1, 0, 0, z, w, nullptr, nullptr), 0);
    // 65536 x 65536 is 2^32 points, one more than the largest 32-bit value. With zero iterations
    // the call succeeds before that limit matters; with one iteration the same size gives -2.
    EXPECT_EQ(vg_fft_project(1 << 16, 1 << 16, 0, 0, z, w, nullptr, nullptr), 0);
    EXPECT_EQ(vg_fft_project(1 << 16, 1 << 16, 1, 0, z, w, nullptr, nullptr), -2);
    EXPECT_EQ(vg_last_error(nullptr, 0), -2);
    EXPECT_EQ(z[0], 1);
    EXPECT_EQ(z[3], 4);

    // None of this may have created a Vulkan context.
    EXPECT_EQ(existing_context(), nullptr);
}

TEST(GpuInterface, LastErrorRecord) {
    std::vector<double> data(8, 0.0);
    // Fatal on failure, because the checks that follow all read the record this call leaves
    // behind.
    ASSERT_EQ(vg_fft2d(0, 1, 0, data.data()), -2);
    // The filler shows where the copy ends: length 4 leaves three characters and the terminator,
    // length 1 just the terminator. The returned code doesn't depend on the buffer length.
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(vg_last_error(buf, 4), -2);
    EXPECT_STREQ(buf, "vg_");
    EXPECT_EQ(vg_last_error(buf, 1), -2);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vg_last_error(nullptr, 0), -2);
    EXPECT_EQ(vg_last_error(buf, 0), -2);

    // Unguarded functions leave the error in place.
    vg_abi_version();
    vg_fft_supported(11);
    vg_set_precision(-1);
    EXPECT_EQ(vg_last_error(nullptr, 0), -2);

    // Each thread reads only its own failures.
    int other_code = 99;
    // The start values 99 and "x" can't be mistaken for a clean record, so 0 and an empty text
    // prove that the thread really read its own. It then fails with a length of 13; if the record
    // were shared, the main thread would afterwards find that error instead of its -2.
    std::string other_text = "x";
    std::thread t([&] {
        other_code = vg_last_error(nullptr, 0);
        other_text = error_text();
        double d[2];
        vg_fft2d(13, 1, 0, d);
    });
    t.join();
    EXPECT_EQ(other_code, 0);
    EXPECT_EQ(other_text, "");
    EXPECT_EQ(vg_last_error(nullptr, 0), -2);

    // A successful guarded call clears it.
    double z[2] = {1, 0}, w[1] = {1};
    // Zero iterations succeed without a device, which makes this a guarded success that any
    // machine can run.
    EXPECT_EQ(vg_fft_project(1, 1, 0, 0, z, w, nullptr, nullptr), 0);
    EXPECT_EQ(vg_last_error(nullptr, 0), 0);
    EXPECT_EQ(error_text(), "");
}

TEST(GpuInterface, GuardTurnsExceptionsIntoCodes) {
    // With kFailWithCode the caller receives the code carried by the Error; a standard exception
    // has none and becomes -1, with its what() as the text.
    EXPECT_EQ(guarded([]() -> int { throw Error(3004, "boom"); }, kFailWithCode), 3004);
    EXPECT_EQ(error_text(), "boom");
    EXPECT_EQ(guarded([]() -> int { throw std::runtime_error("std failure"); }, kFailWithCode), -1);
    EXPECT_EQ(error_text(), "std failure");
    // Here the return value and the record part ways: the caller gets the given failure value 0,
    // while the record holds -1 and a fixed text, since a thrown int carries no message.
    EXPECT_EQ(guarded([]() -> int { throw 42; }, 0), 0);
    EXPECT_EQ(vg_last_error(nullptr, 0), -1);
    EXPECT_EQ(error_text(), "unknown error");
    // The pattern behind vg_get_precision: -1 is returned, and -54 has to be fetched from the
    // record.
    EXPECT_EQ(guarded([]() -> int { throw Error(-54, "fp64"); }, -1), -1);
    EXPECT_EQ(vg_last_error(nullptr, 0), -54);
    EXPECT_EQ(guarded([]() -> int { return 7; }, -1), 7);
    EXPECT_EQ(vg_last_error(nullptr, 0), 0);
}

TEST(GpuInterface, VulkanErrorTexts) {
    try {
        throw_vk_error(VK_ERROR_DEVICE_LOST, "vg_fft2d");
        FAIL();
    } catch (const Error& e) {
        // The code is 3000 minus the VkResult: -4 becomes 3004 and, below, -2 becomes 3002. Being
        // positive, these codes can't collide with the library's negative ones such as -2 or -60.
        EXPECT_EQ(e.code(), 3004);
        EXPECT_STREQ(e.what(), "vg_fft2d: VK_ERROR_DEVICE_LOST (-4)");
    }
    try {
        throw_vk_error(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vexo_gpu FFT A");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 3002);
        EXPECT_STREQ(e.what(), "vexo_gpu FFT A: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)");
    }
    EXPECT_STREQ(vk_result_name(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS),
                 "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS");
    EXPECT_STREQ(vk_result_name(VK_TIMEOUT), "VK_TIMEOUT");
    // A value without a known name still yields printable text, so messages can be built from any
    // result.
    EXPECT_STREQ(vk_result_name(-1000001004), "unknown VkResult");
    try {
        throw_vk_error(-1000001004, std::string(600, 'L'));
        FAIL();
    } catch (const Error& e) {
        // The 600-character prefix alone is too long, so the message is cut to 511 characters and
        // the result name at its end is lost.
        EXPECT_EQ(std::strlen(e.what()), 511u);
    }
}

// Builds a device record without Vulkan. The score is derived from the type by the library's own
// function, so the ranking tests can't drift from it. An empty reason means the device is usable;
// any other text rules it out.
DeviceCandidate candidate(const char* name, VkPhysicalDeviceType type, bool fp64, VkDeviceSize local,
                          const char* reason = "") {
    DeviceCandidate c;
    std::snprintf(c.properties.deviceName, sizeof(c.properties.deviceName), "%s", name);
    c.properties.deviceType = type;
    c.score = device_type_score(type);
    c.has_fp64 = fp64;
    c.device_local_bytes = local;
    c.reason = reason;
    return c;
}

// Returns 0 when a device was chosen and leaves text as it was, so text is meaningful only after a
// nonzero result. The chosen index is dropped.
int choice_error(const std::vector<DeviceCandidate>& cs, const char* env, std::string& text) {
    try {
        choose_device(cs, env);
    } catch (const Error& e) {
        text = e.what();
        return e.code();
    }
    return 0;
}

TEST(GpuInterface, DeviceChoice) {
    const auto D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
               C = VK_PHYSICAL_DEVICE_TYPE_CPU, O = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    // Only the second discrete GPU has FP64: it wins; without FP64 on both the
    // larger heap decides, then the earlier device.
    EXPECT_EQ(choose_device({candidate("A", D, false, 8), candidate("B", D, true, 4)}, nullptr), 1u);
    EXPECT_EQ(choose_device({candidate("A", D, false, 8), candidate("B", D, false, 4)}, nullptr), 0u);
    EXPECT_EQ(choose_device({candidate("A", D, false, 4), candidate("B", D, false, 8)}, nullptr), 1u);
    EXPECT_EQ(choose_device({candidate("A", D, false, 4), candidate("B", D, false, 4)}, nullptr), 0u);
    // The device type outranks both FP64 and memory: an integrated GPU with FP64 and 64 bytes
    // loses to a discrete one without FP64 and 1 byte.
    EXPECT_EQ(choose_device({candidate("A", I, true, 64), candidate("B", D, false, 1)}, nullptr), 1u);
    // An empty variable counts as unset. The CPU device loses to the lowest-ranked other type
    // despite its FP64 and larger heap.
    EXPECT_EQ(choose_device({candidate("cpu", C, true, 64), candidate("other", O, false, 1)}, ""), 1u);
    // A reason excludes a device before ranking, so the better type, FP64 and larger heap of A
    // don't help it.
    EXPECT_EQ(choose_device({candidate("A", D, true, 64, "no compute queue"), candidate("B", I, false, 1)},
                            nullptr),
              1u);

    std::string text;
    // A CPU device is never picked automatically, even when it is the only one and has no reason
    // against it.
    EXPECT_EQ(choice_error({candidate("llvmpipe", C, true, 1)}, nullptr, text), -41);
    EXPECT_EQ(text, "No suitable Vulkan GPU");
    EXPECT_EQ(
        choice_error({candidate("old", D, true, 1, "Vulkan 1.2 is required"), candidate("cpu", C, true, 1),
                      candidate("tiny", I, true, 1, "insufficient compute limits")},
                     nullptr, text),
        -41);
    // Rejected devices are listed in their order with their reasons. The CPU device is passed over
    // without a reason, so it doesn't appear.
    EXPECT_EQ(text, "No suitable Vulkan GPU; old: Vulkan 1.2 is required; tiny: insufficient compute limits");

    // A forced device: taken even as a CPU device, refused with its reason.
    std::vector<DeviceCandidate> two = {candidate("cpu", C, true, 1),
                                        candidate("bad", D, true, 1, "no compute queue")};
    EXPECT_EQ(choose_device(two, "0"), 0u);
    // Blanks around the number are accepted, but a blank alone is not a number, as the loop below
    // shows.
    EXPECT_EQ(choose_device(two, " 0 "), 0u);
    EXPECT_EQ(choice_error(two, "1", text), -41);
    EXPECT_EQ(text, "bad: no compute queue");
    EXPECT_EQ(choice_error(two, "7", text), -40);
    EXPECT_EQ(text, "VEXO_VULKAN_DEVICE index out of range");
    EXPECT_EQ(choice_error(two, "-1", text), -40);
    EXPECT_EQ(text, "VEXO_VULKAN_DEVICE index out of range");
    // Too many digits for a 64-bit integer: this must still be reported as out of range, not as
    // text that isn't a number.
    EXPECT_EQ(choice_error(two, "99999999999999999999999", text), -40);
    EXPECT_EQ(text, "VEXO_VULKAN_DEVICE index out of range");
    // Not a number: an error naming the value, never silently the first device.
    for (const char* bad : {"gpu", "1abc", "0x1", " "}) {
        EXPECT_EQ(choice_error(two, bad, text), -40) << bad;
        EXPECT_EQ(text, std::string("VEXO_VULKAN_DEVICE is not a device index: \"") + bad + "\"");
    }
}

TEST(GpuInterface, QueueFamilyAndLimits) {
    auto fam = [](VkQueueFlags flags, uint32_t count) {
        VkQueueFamilyProperties p{};
        p.queueFlags = flags;
        p.queueCount = count;
        return p;
    };
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, Cq = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    // A family with both graphics and compute beats an earlier compute-only one, and among equals
    // the first wins, hence 1 and not 0 or 2.
    EXPECT_EQ(choose_queue_family({fam(Cq, 1), fam(G | Cq, 1), fam(G | Cq, 1)}), 1);
    EXPECT_EQ(choose_queue_family({fam(Cq, 1), fam(Cq | T, 1)}), 0);
    // Family 0 would be preferred by its flags but has no queues, so the compute-only family is
    // taken.
    EXPECT_EQ(choose_queue_family({fam(G | Cq, 0), fam(Cq, 2)}), 1);
    // Without a compute bit there is nothing to run on, and -1 says so; 0 would be a valid index.
    EXPECT_EQ(choose_queue_family({fam(T, 1), fam(G, 1)}), -1);
    EXPECT_EQ(choose_queue_family({}), -1);

    EXPECT_EQ(device_type_score(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 4);
    EXPECT_EQ(device_type_score(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), 3);
    EXPECT_EQ(device_type_score(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU), 2);
    // Zero is the lowest score, below even the unknown type, and belongs to the type that is used
    // only when forced.
    EXPECT_EQ(device_type_score(VK_PHYSICAL_DEVICE_TYPE_CPU), 0);
    EXPECT_EQ(device_type_score(VK_PHYSICAL_DEVICE_TYPE_OTHER), 1);

    VkPhysicalDeviceLimits l{};
    l.maxComputeWorkGroupInvocations = 256;
    l.maxComputeWorkGroupSize[0] = 256;
    l.maxComputeWorkGroupSize[1] = 16;
    l.maxPushConstantsSize = 128;
    l.maxComputeSharedMemorySize = 16384;
    // The third work group dimension is still 0 here and the check passes, so it doesn't take
    // part. Each copy below lowers a single limit, so a refusal can be traced to that limit.
    EXPECT_TRUE(compute_limits_sufficient(l));
    VkPhysicalDeviceLimits m = l;
    m.maxComputeWorkGroupSize[1] = 8;
    EXPECT_FALSE(compute_limits_sufficient(m));
    m = l;
    m.maxPushConstantsSize = 64;
    EXPECT_FALSE(compute_limits_sufficient(m));
}

TEST(GpuInterface, MemoryTypeChoice) {
    // Sizes are rounded up with a floor of 16, so an empty request still gets a non-empty buffer.
    // The last case needs 64-bit arithmetic throughout.
    EXPECT_EQ(buffer_capacity(0), 16u);
    EXPECT_EQ(buffer_capacity(16), 16u);
    EXPECT_EQ(buffer_capacity(17), 32u);
    EXPECT_EQ(buffer_capacity(uint64_t(1) << 40), uint64_t(1) << 40);

    VkPhysicalDeviceMemoryProperties p{};
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    p.memoryTypeCount = 4;
    p.memoryTypes[0].propertyFlags = HV | HC;
    p.memoryTypes[1].propertyFlags = DL;
    p.memoryTypes[2].propertyFlags = HV | HC | CA;
    p.memoryTypes[3].propertyFlags = DL | HV | HC;
    EXPECT_EQ(choose_memory_type(p, 0xF, kMemDevice), 1);
    // Bit i of the mask allows type i. 0xD is binary 1101, which removes type 1, so the next
    // device-local type is 3.
    EXPECT_EQ(choose_memory_type(p, 0xD, kMemDevice), 3);
    EXPECT_EQ(choose_memory_type(p, 0x1, kMemDevice), 0);  // fallback: any allowed type
    EXPECT_EQ(choose_memory_type(p, 0xF, kMemUpload), 0);
    // Downloads prefer cached memory because the CPU reads it back; type 0 comes earlier but isn't
    // cached. Uploads above settle for type 0.
    EXPECT_EQ(choose_memory_type(p, 0xF, kMemDownload), 2);
    EXPECT_EQ(choose_memory_type(p, 0xB, kMemDownload), 0);  // no cached type: second pass
    // Mask 0x2 allows just type 1, which the host can't map. Uploads have no fallback to such
    // memory, unlike device buffers, which take any allowed type.
    EXPECT_EQ(choose_memory_type(p, 0x2, kMemUpload), -1);
    EXPECT_EQ(choose_memory_type(p, 0x0, kMemDevice), -1);
}

TEST(GpuInterface, ExportsOnlyTheInterface) {
    // Lists the dynamic symbols the library defines, leaving out those it imports. The quotes keep
    // a path with spaces in one piece.
    std::string cmd = std::string("nm -D --defined-only '") + VEXO_GPU_LIBRARY_PATH + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof(line), f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // The name follows the last space: a line such as "0000 T vg_fft2d" yields vg_fft2d.
        size_t sp = s.rfind(' ');
        if (sp != std::string::npos) names.insert(s.substr(sp + 1));
    }
    int rc = pclose(f);
    // Skips only if nm failed and printed nothing. An empty list from a successful run goes on to
    // the comparison and fails there.
    if (names.empty() && rc != 0) GTEST_SKIP() << "nm is not available";
    std::set<std::string> want = {"vg_abi_version",   "vg_self_test",     "vg_last_error",
                                  "vg_fft2d",         "vg_fft_supported", "vg_fft_project",
                                  "vg_get_precision", "vg_set_precision"};
    // Comparing whole sets catches a missing function as well as an internal symbol that has
    // become visible.
    EXPECT_EQ(names, want);
}

}  // namespace
