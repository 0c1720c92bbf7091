/*
 * Runs 2-D complex transforms as chains of radix passes on the device and caches one plan and one
 * command stream between calls. A call checks its arguments, takes the FFT mutex, gets the plan,
 * uploads into buffer a, records the x passes and then the y passes in one submission, and
 * downloads from whichever buffer the last pass wrote. Plan and stream are shared by all callers,
 * so the mutex must be held from get_plan until the download is done.
 */
#include "FftPlan.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "GpuError.h"
#include "SelfTest.h"

namespace vexo::gpu {

namespace {

// Guards g_cache and the device work done with it. It is defined before g_cache and so outlives
// it, which lets ~PlanCache still lock it.
std::mutex g_fft_mutex;
uint64_t g_plan_builds = 0;

struct PlanCache {
    std::unique_ptr<FftPlan> plan;
    std::unique_ptr<CommandStream> stream;
    ~PlanCache();
};

// There is a single slot: 64 x 64, then 128 x 64, then 64 x 64 again builds three plans.
PlanCache g_cache;
std::once_flag g_exit_once;

// DeviceBuffer has no destructor, so resetting the plan alone would lose its Vulkan handles; the
// buffers are destroyed by hand first. q and p are still empty when no projection has used the
// plan.
void release_plan(std::unique_ptr<FftPlan>& plan) noexcept {
    if (!plan) return;
    try {
        if (VulkanContext* ctx = existing_context()) {
            destroy_buffer(*ctx, plan->a);
            destroy_buffer(*ctx, plan->b);
            destroy_buffer(*ctx, plan->tw_x);
            destroy_buffer(*ctx, plan->tw_y);
            destroy_buffer(*ctx, plan->q);
            destroy_buffer(*ctx, plan->p);
        }
    } catch (...) {
    }
    plan.reset();
}

// The destroyers at unload or process exit: the plan's buffers first, then
// the stream; the context itself is kept. A transform still running on
// another thread is given a few seconds; after that the resources are left
// to the system rather than pulled from under it.
void destroy_cache() noexcept {
    std::unique_lock<std::mutex> lock(g_fft_mutex, std::defer_lock);
    for (int i = 0; i < 500 && !lock.try_lock(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After 500 tries 10 ms apart, about 5 s, the pointers are released rather than reset: the
    // running transform still refers to both objects, and null pointers keep the member
    // destructors from deleting them.
    if (!lock.owns_lock()) {
        (void)g_cache.plan.release();
        (void)g_cache.stream.release();
        return;
    }
    release_plan(g_cache.plan);
    try {
        g_cache.stream.reset();
    } catch (...) {
    }
}

// Works on g_cache and not on this object, so a second PlanCache would empty the global one when
// it dies.
PlanCache::~PlanCache() { destroy_cache(); }

// Registered when the first stream is made, that is after the Vulkan driver
// has been loaded: exit handlers run in reverse order of registration, so
// this one runs while the driver is still intact, and at dlclose of this
// library as well. The static destructor above only catches what is left.
void exit_handler() { destroy_cache(); }

void register_exit_handler() {
    std::call_once(g_exit_once, [] { std::atexit(exit_handler); });
}

// Push constants of the radix kernel (56 bytes).
struct RadixParams {
    uint64_t src;
    uint64_t dst;
    uint64_t tw;
    int32_t n;
    int32_t radix;
    // Product of the radices already done: for n = 12 with radices 4 and 3 it is 1, then 4.
    int32_t ns;
    int32_t lines;
    int32_t line_stride;
    int32_t elem_stride;
    int32_t inverse;
    int32_t pad;
};
static_assert(sizeof(RadixParams) == 56, "radix push constants are 56 bytes");

// Tabulates exp(-2 pi i k/n) for k = 0 to n - 1; n = 4 gives 1, -i, -1, i. Inverse transforms use
// the same table and differ by the kernel's inverse flag. plan.fp32 must be set before the call,
// since upload_values converts by it.
DeviceBuffer upload_twiddles(VulkanContext& ctx, CommandStream& cs, FftPlan& plan, int n, bool fp32) {
    const double two_pi = 6.283185307179586;
    std::vector<double> t(2 * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        double angle = -two_pi * k / n;
        t[2 * k] = std::cos(angle);
        t[2 * k + 1] = std::sin(angle);
    }
    DeviceBuffer buf =
        create_buffer(ctx, complex_bytes(fp32) * static_cast<uint64_t>(n), kMemDevice, "vexo_gpu twiddles");
    try {
        upload_values(cs, plan, buf, t.data(), t.size(), "vexo_gpu twiddles");
    } catch (...) {
        // The plan does not hold this buffer yet, so release_plan in get_plan would miss it.
        destroy_buffer(ctx, buf);
        throw;
    }
    return buf;
}

}  // namespace

// 12 gives 4, 3 and 8 gives 4, 2; once the fours are out, at most one 2 is left. 22 leaves a rest
// of 11, so the list is cleared.
std::vector<int> factor_radices(int n) {
    std::vector<int> r;
    if (n < 2) return r;
    int rest = n;
    while (rest % 4 == 0) {
        r.push_back(4);
        rest /= 4;
    }
    for (int p : {2, 3, 5, 7})
        while (rest % p == 0) {
            r.push_back(p);
            rest /= p;
        }
    if (rest != 1) r.clear();
    return r;
}

bool fft_length_supported(int n) { return n == 1 || !factor_radices(n).empty(); }

std::mutex& fft_mutex() { return g_fft_mutex; }

// Needs an earlier get_plan, which makes the stream; until then the pointer is null.
CommandStream& current_stream() { return *g_cache.stream; }

uint64_t plan_builds() { return g_plan_builds; }

FftPlan& get_plan(VulkanContext& ctx, int nx, int ny, bool fp32) {
    register_exit_handler();
    if (!g_cache.stream || g_cache.stream->fp32() != fp32) {
        release_plan(g_cache.plan);
        auto fresh = std::make_unique<CommandStream>(ctx, fp32);
        g_cache.stream = std::move(fresh);  // the old stream goes after the new one exists
    }
    if (g_cache.plan && g_cache.plan->nx == nx && g_cache.plan->ny == ny && g_cache.plan->fp32 == fp32)
        return *g_cache.plan;
    // The old plan goes first, so two plans never occupy device memory together. If the build then
    // throws, the slot stays empty and the next call builds again.
    release_plan(g_cache.plan);
    auto plan = std::make_unique<FftPlan>();
    plan->nx = nx;
    plan->ny = ny;
    plan->fp32 = fp32;
    try {
        uint64_t bytes = complex_bytes(fp32) * static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
        plan->a = create_buffer(ctx, bytes, kMemDevice, "vexo_gpu FFT A");
        plan->b = create_buffer(ctx, bytes, kMemDevice, "vexo_gpu FFT B");
        plan->tw_x = upload_twiddles(ctx, *g_cache.stream, *plan, nx, fp32);
        plan->tw_y = upload_twiddles(ctx, *g_cache.stream, *plan, ny, fp32);
    } catch (...) {
        release_plan(plan);
        throw;
    }
    ++g_plan_builds;
    g_cache.plan = std::move(plan);
    return *g_cache.plan;
}

void upload_values(CommandStream& cs, FftPlan& plan, DeviceBuffer& dst, const double* host, size_t count,
                   const std::string& label) {
    if (!plan.fp32) {
        cs.upload(dst, host, count * sizeof(double), label);
        return;
    }
    plan.host_floats.resize(count);
    for (size_t i = 0; i < count; ++i) plan.host_floats[i] = static_cast<float>(host[i]);
    cs.upload(dst, plan.host_floats.data(), count * sizeof(float), label);
}

void download_values(CommandStream& cs, FftPlan& plan, DeviceBuffer& src, double* host, size_t count,
                     double scale, const std::string& label) {
    if (!plan.fp32) {
        cs.download(host, src, count * sizeof(double), label);
        if (scale != 1.0)
            for (size_t i = 0; i < count; ++i) host[i] *= scale;
        return;
    }
    plan.host_floats.resize(count);
    // The floats land in host_floats first, so a download that throws leaves host as it was. The
    // scale is applied after widening, in double precision.
    cs.download(plan.host_floats.data(), src, count * sizeof(float), label);
    for (size_t i = 0; i < count; ++i) host[i] = static_cast<double>(plan.host_floats[i]) * scale;
}

// A pass reads current and writes other, then the two swap, so current names the newest data on
// return. An odd number of passes therefore ends in the buffer that was other at the start.
void run_axis_passes(CommandStream& cs, DeviceBuffer*& current, DeviceBuffer*& other, int n, int lines,
                     int line_stride, int elem_stride, const DeviceBuffer& tw, int inverse) {
    int ns = 1;
    for (int radix : factor_radices(n)) {
        RadixParams p{};
        p.src = current->address;
        p.dst = other->address;
        p.tw = tw.address;
        p.n = n;
        p.radix = radix;
        p.ns = ns;
        p.lines = lines;
        p.line_stride = line_stride;
        p.elem_stride = elem_stride;
        p.inverse = inverse;
        p.pad = 0;
        uint64_t work = static_cast<uint64_t>(lines) * static_cast<uint64_t>(n / radix);
        // Rounds up to units of 256: n = 1000 over 10 lines with radix 4 is 2500 items of work, so
        // 10 groups.
        uint64_t groups = std::clamp<uint64_t>((work + 255) / 256, 1, 65535);
        cs.record_dispatch(kKernelRadix, &p, sizeof(p), static_cast<uint32_t>(groups), 1);
        cs.pass_barrier();
        std::swap(current, other);
        ns *= radix;
    }
}

int check_fft_arguments(const char* function, int nx, int ny, bool args_ok) {
    // Must come before the length test, which would report a zero or negative length as an
    // unsupported size.
    if (nx <= 0 || ny <= 0 || !args_ok) {
        set_last_error(kErrBadArguments, std::string(function) + ": bad arguments");
        return kErrBadArguments;
    }
    if (!fft_length_supported(nx) || !fft_length_supported(ny)) {
        set_last_error(kErrUnsupportedSize, std::string(function) + ": size not 2^a 3^b 5^c 7^d");
        return kErrUnsupportedSize;
    }
    return 0;
}

// 65536 x 32768 is 2^31 and is refused by one element. The product is taken in 64 bits because it
// would overflow an int.
int check_fft_element_count(const char* function, int nx, int ny) {
    // The kernels index elements with 32-bit push constants.
    if (static_cast<int64_t>(nx) * static_cast<int64_t>(ny) > INT32_MAX) {
        set_last_error(kErrBadArguments,
                       std::string(function) + ": bad arguments (more than 2^31-1 elements)");
        return kErrBadArguments;
    }
    return 0;
}

int run_fft2d(int nx, int ny, int inverse, double* data) {
    if (int rc = check_fft_arguments("vg_fft2d", nx, ny, data != nullptr)) return rc;
    if (int rc = check_fft_element_count("vg_fft2d", nx, ny)) return rc;
    std::lock_guard<std::mutex> lock(g_fft_mutex);
    VulkanContext& ctx = get_context();
    bool fp32 = resolve_precision(ctx) == 1;
    FftPlan& plan = get_plan(ctx, nx, ny, fp32);
    CommandStream& cs = *g_cache.stream;
    size_t count = 2 * static_cast<size_t>(nx) * static_cast<size_t>(ny);
    upload_values(cs, plan, plan.a, data, count, "vg_fft2d upload");
    // Recording starts after the upload, because transfers make their own submissions on this same
    // stream.
    cs.begin_commands();
    DeviceBuffer* current = &plan.a;
    DeviceBuffer* other = &plan.b;
    int inv = inverse ? 1 : 0;
    if (nx > 1) run_axis_passes(cs, current, other, nx, ny, nx, 1, plan.tw_x, inv);
    if (ny > 1) run_axis_passes(cs, current, other, ny, nx, 1, nx, plan.tw_y, inv);
    cs.submit_and_wait("vg_fft2d");
    // The passes do not scale. Dividing by nx * ny here, 120 for 12 x 10, makes an inverse
    // transform undo a forward one.
    double scale = inverse ? 1.0 / (static_cast<double>(nx) * static_cast<double>(ny)) : 1.0;
    download_values(cs, plan, *current, data, count, scale, "vg_fft2d download");
    return 0;
}

}  // namespace vexo::gpu
