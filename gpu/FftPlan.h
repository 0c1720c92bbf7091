// The cached FFT workspace and the Stockham passes of the 2-D transform.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceBuffer.h"
#include "VulkanContext.h"

namespace vexo::gpu {

// Radices of the passes for a length n: 4 as often as it divides, then 2, 3,
// 5 and 7; empty for n < 2 and for lengths with any other prime factor.
std::vector<int> factor_radices(int n);
// Whether a transform length is accepted (1, or a non-empty radix list).
bool fft_length_supported(int n);

struct FftPlan {
    int nx = 0;
    int ny = 0;
    bool fp32 = false;
    DeviceBuffer a, b;
    DeviceBuffer tw_x, tw_y;
    DeviceBuffer q, p;
    std::vector<float> host_floats;
};

// Held for the whole body of vg_fft2d and vg_fft_project.
std::mutex& fft_mutex();

// Under the FFT mutex: the plan for this size and precision (rebuilding the
// command stream when the precision changed), and the current stream.
FftPlan& get_plan(VulkanContext& ctx, int nx, int ny, bool fp32);
CommandStream& current_stream();
// How often a plan was built (for checks of the cache).
uint64_t plan_builds();

// Host arrays of count doubles to or from a device array of complex values in
// the plan's precision; download multiplies every value by scale.
void upload_values(CommandStream& cs, FftPlan& plan, DeviceBuffer& dst, const double* host, size_t count,
                   const std::string& label);
void download_values(CommandStream& cs, FftPlan& plan, DeviceBuffer& src, double* host, size_t count,
                     double scale, const std::string& label);

// Records the passes along one axis; current and other follow the ping-pong.
void run_axis_passes(CommandStream& cs, DeviceBuffer*& current, DeviceBuffer*& other, int n, int lines,
                     int line_stride, int elem_stride, const DeviceBuffer& tw, int inverse);

// Bytes of one complex value on the device.
inline uint64_t complex_bytes(bool fp32) { return fp32 ? 8 : 16; }

// Checks shared by both transforms: 0, or the code stored as last error.
int check_fft_arguments(const char* function, int nx, int ny, bool args_ok);
// Refuses arrays of more than 2^31 - 1 elements, which the kernels cannot index.
int check_fft_element_count(const char* function, int nx, int ny);

int run_fft2d(int nx, int ny, int inverse, double* data);

}  // namespace vexo::gpu
