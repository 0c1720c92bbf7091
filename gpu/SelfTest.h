// Precision choice and the self test that proves a device before use.
#pragma once
#include <atomic>

#include "VulkanContext.h"

namespace vexo::gpu {

// Process-wide precision override; -1 is the automatic choice.
std::atomic<int>& precision_override();

// 1 means FP32 kernels; any other value FP64 (0 when chosen automatically).
int resolve_precision(VulkanContext& ctx);

// The body of vg_self_test: 1 passed, 0 failed (last error set).
int run_self_test(char* desc, int len, double* device_gib);

}  // namespace vexo::gpu
