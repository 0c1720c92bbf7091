/*
 * Tests a device by running a small forward transform on it and comparing the result with a DFT
 * summed directly on the CPU. It then transforms the result back in place and compares it with the
 * input. The precision choice sets the tolerance and the label in the description. That choice is
 * taken from the environment first, then from the process-wide override, then from what the device
 * supports.
 */
#include "SelfTest.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FftPlan.h"
#include "GpuError.h"

namespace vexo::gpu {

namespace {
std::atomic<int> g_precision_override{-1};
}

std::atomic<int>& precision_override() { return g_precision_override; }

// An unset, empty or unrecognised environment value falls through to the override, so "double" has
// no effect here while "fp32" wins over everything else.
int resolve_precision(VulkanContext& ctx) {
    if (const char* v = std::getenv("VEXO_GPU_PRECISION"); v && *v) {
        std::string s(v);
        if (s == "fp64" || s == "FP64") return 0;
        if (s == "fp32" || s == "FP32" || s == "fp32acc" || s == "FP32ACC" || s == "fp32naive" ||
            s == "FP32NAIVE")
            return 1;
    }
    int o = g_precision_override.load();
    if (o >= 0) return o;
    return ctx.has_fp64 ? 0 : 1;
}

int run_self_test(char* desc, int len, double* device_gib) {
    VulkanContext& ctx = get_context();
    // Unequal sides expose swapped rows and columns, and 12 and 10 bring in the factors 2, 3 and
    // 5.
    const int nx = 12, ny = 10, n = nx * ny;
    std::vector<double> x(2 * n);
    for (int k = 0; k < n; ++k) {
        x[2 * k] = std::sin(0.37 * k) + (k % 7) * 0.1;
        x[2 * k + 1] = std::cos(0.11 * k * k);
    }
    std::vector<double> y = x;
    if (run_fft2d(nx, ny, 0, y.data()) != 0) return 0;

    const double two_pi = 6.283185307179586;
    double err2 = 0.0, ref2 = 0.0;
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            std::complex<double> sum = 0.0;
            for (int m = 0; m < ny; ++m)
                for (int j = 0; j < nx; ++j) {
                    double angle =
                        -two_pi * (static_cast<double>(j * c) / nx + static_cast<double>(m * r) / ny);
                    std::complex<double> v(x[2 * (m * nx + j)], x[2 * (m * nx + j) + 1]);
                    sum += v * std::complex<double>(std::cos(angle), std::sin(angle));
                }
            std::complex<double> got(y[2 * (r * nx + c)], y[2 * (r * nx + c) + 1]);
            err2 += std::norm(got - sum);
            ref2 += std::norm(sum);
        }

    // The input is compared unscaled below, so the inverse has to divide by nx*ny = 120 itself.
    if (run_fft2d(nx, ny, 1, y.data()) != 0) return 0;
    double roundtrip = 0.0;
    for (size_t i = 0; i < y.size(); ++i) roundtrip = std::max(roundtrip, std::fabs(y[i] - x[i]));

    bool fp32 = resolve_precision(ctx) == 1;
    // The round trip is allowed ten times this figure, so 1e-4 in FP32 and 1e-11 in FP64.
    double tol = fp32 ? 1e-5 : 1e-12;
    double rel = std::sqrt(err2 / ref2);
    // Written so that a NaN in either figure fails the test.
    if (!(rel <= tol) || !(roundtrip <= 10 * tol)) {
        char text[160];
        std::snprintf(text, sizeof(text), "FFT self test failed (relative error %.3g, round trip %.3g)", rel,
                      roundtrip);
        set_last_error(kErrSelfTest, text);
        return 0;
    }
    copy_text_to(ctx.device_name + (fp32 ? " (Vulkan, FP32)" : " (Vulkan, FP64)"), desc, len);
    if (device_gib) *device_gib = ctx.device_local_gib;
    return 1;
}

}  // namespace vexo::gpu
