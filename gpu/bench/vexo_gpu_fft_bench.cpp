// Times the three stages of a 2-D transform on the Vulkan device (upload,
// compute, download) for square sizes in FP64 and FP32, beside FFTW on the
// CPU when its library loads. Not a test: run by hand, prints a table.
//
// Usage: vexo_gpu_fft_bench [repetitions]   (VEXO_VULKAN_DEVICE picks the device)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "FftPlan.h"
#include "GpuError.h"
#include "SelfTest.h"
#include "VulkanContext.h"
#include "vexo_gpu_vulkan.h"

using namespace vexo::gpu;

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock cannot be set back while a stage runs, so the difference is not negative; the
// result is in fractional milliseconds.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Works on its own copy, since the sort would otherwise reorder the caller's samples. An even
// count gives the upper of the two middle values: four samples yield index 2, the third smallest.
// The vector must not be empty, which main ensures by asking for at least one repetition.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Stages {
    double upload = 0, compute = 0, download = 0;
};

// Holds the FFT mutex for the whole measurement, because the plan and the command stream are
// obtained by reference and used across all repetitions. Each download writes over data, so the
// next repetition transforms the previous output and the caller's input is gone afterwards.
Stages time_gpu(int n, bool fp32, int reps, std::vector<double>& data) {
    std::lock_guard<std::mutex> lock(fft_mutex());
    VulkanContext& ctx = get_context();
    FftPlan& plan = get_plan(ctx, n, n, fp32);
    CommandStream& cs = current_stream();
    // Counts doubles, not complex elements: n = 512 gives 2 * 512 * 512 = 524288.
    size_t count = 2 * static_cast<size_t>(n) * n;
    std::vector<double> up, co, down;
    for (int r = 0; r < reps + 1; ++r) {
        auto t0 = Clock::now();
        upload_values(cs, plan, plan.a, data.data(), count, "bench upload");
        double tu = ms_since(t0);
        t0 = Clock::now();
        cs.begin_commands();
        // Both axis calls work on the same cur/oth pair, and the download reads *cur instead of
        // naming a fixed buffer.
        DeviceBuffer *cur = &plan.a, *oth = &plan.b;
        run_axis_passes(cs, cur, oth, n, n, n, 1, plan.tw_x, 0);
        run_axis_passes(cs, cur, oth, n, n, 1, n, plan.tw_y, 0);
        // The wait belongs to the compute time; without it the clock would stop while the device
        // is still working.
        cs.submit_and_wait("bench");
        double tc = ms_since(t0);
        t0 = Clock::now();
        download_values(cs, plan, *cur, data.data(), count, 1.0, "bench download");
        double td = ms_since(t0);
        if (r == 0) continue;  // warm-up: pipelines, first touch of the staging memory
        up.push_back(tu);
        co.push_back(tc);
        down.push_back(td);
    }
    // Each stage has its own median, so the total printed by main is a sum of medians and need not
    // match any single run.
    return {median(up), median(co), median(down)};
}

// FFTW through its C interface, loaded at run time like the program does.
struct Fftw {
    void* lib = nullptr;
    void* (*plan_dft_2d)(int, int, void*, void*, int, unsigned) = nullptr;
    void (*execute)(void*) = nullptr;
    void (*destroy_plan)(void*) = nullptr;
    bool load() {
        lib = dlopen("libfftw3.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        plan_dft_2d = reinterpret_cast<decltype(plan_dft_2d)>(dlsym(lib, "fftw_plan_dft_2d"));
        execute = reinterpret_cast<decltype(execute)>(dlsym(lib, "fftw_execute"));
        destroy_plan = reinterpret_cast<decltype(destroy_plan)>(dlsym(lib, "fftw_destroy_plan"));
        return plan_dft_2d && execute && destroy_plan;
    }
};

// Plans in place on data. With FFTW_ESTIMATE the planner leaves the array contents alone, and
// planning stays outside the timed part. The first execution is dropped, as in time_gpu.
double time_fftw(Fftw& f, int n, int reps, std::vector<double>& data) {
    const int FFTW_FORWARD = -1;
    const unsigned FFTW_ESTIMATE = 1u << 6;
    void* plan = f.plan_dft_2d(n, n, data.data(), data.data(), FFTW_FORWARD, FFTW_ESTIMATE);
    std::vector<double> t;
    for (int r = 0; r < reps + 1; ++r) {
        auto t0 = Clock::now();
        f.execute(plan);
        if (r > 0) t.push_back(ms_since(t0));
    }
    f.destroy_plan(plan);
    return median(t);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that atoi cannot read counts as 0 and is raised to 1, so median gets at least one
    // sample.
    int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char desc[512];
    if (vg_self_test(desc, sizeof(desc), nullptr) != 1) {
        char err[512];
        vg_last_error(err, sizeof(err));
        std::printf("GPU self test failed: %s\n", err);
        return 1;
    }
    std::printf("device: %s, median of %d runs, times in ms\n", desc, reps);
    Fftw fftw;
    bool have_fftw = fftw.load();
    bool fp64 = get_context().has_fp64;
    std::printf("%6s %5s %9s %9s %9s %9s %12s\n", "size", "prec", "upload", "compute", "download", "total",
                "FFTW 1 thread");
    for (int n : {512, 1024, 2048}) {
        std::vector<double> data(2 * static_cast<size_t>(n) * n);
        for (size_t i = 0; i < data.size(); ++i) data[i] = std::sin(0.001 * static_cast<double>(i));
        // Measured once per size and repeated in both precision rows; NAN marks the column when
        // FFTW did not load.
        double cpu = have_fftw ? time_fftw(fftw, n, reps, data) : NAN;
        for (bool fp32 : {false, true}) {
            if (!fp32 && !fp64) continue;
            try {
                Stages s = time_gpu(n, fp32, reps, data);
                std::printf("%6d %5s %9.1f %9.1f %9.1f %9.1f %12.1f\n", n, fp32 ? "FP32" : "FP64", s.upload,
                            s.compute, s.download, s.upload + s.compute + s.download, cpu);
            } catch (const std::exception& e) {
                std::printf("%6d %5s failed: %s\n", n, fp32 ? "FP32" : "FP64", e.what());
            }
        }
    }
    return 0;
}
