/*
 * Repeats a projection of a complex field without bringing it back to the host in between: forward
 * passes, a kernel step, inverse passes and a second kernel step. It borrows the plan, stream and
 * mutex of the 2-D transform and adds the buffers q and p to the plan on first use. All iterations
 * are recorded into one submission, between one round of uploads and one download.
 */
#include "FftProject.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "FftPlan.h"
#include "GpuError.h"
#include "SelfTest.h"

namespace vexo::gpu {

namespace {

// Push constants of the projection kernel (40 bytes).
struct ProjectParams {
    uint64_t z;
    uint64_t q;
    uint64_t p;
    int32_t n;
    int32_t mode;
    int32_t real_field;
    int32_t pad;
};
static_assert(sizeof(ProjectParams) == 40, "projection push constants are 40 bytes");

// Works in place on z, so callers do not swap their buffers afterwards. Mode 0 runs between the
// forward and inverse passes, mode 1 after the inverse ones.
void dispatch_project(CommandStream& cs, const DeviceBuffer& z, const FftPlan& plan, int n, int mode,
                      int real_field, uint32_t groups) {
    ProjectParams p{};
    p.z = z.address;
    p.q = plan.q.address;
    p.p = plan.p.address;
    p.n = n;
    p.mode = mode;
    p.real_field = real_field;
    p.pad = 0;
    cs.record_dispatch(kKernelProject, &p, sizeof(p), groups, 1);
    cs.pass_barrier();
}

}  // namespace

int run_fft_project(int nx, int ny, int iterations, int flags, double* z, const double* window,
                    const double* z0, const uint8_t* mask) {
    // z0 is required only with a mask; without one it is never read.
    bool args_ok = iterations >= 0 && z && window && (!mask || z0);
    if (int rc = check_fft_arguments("vg_fft_project", nx, ny, args_ok)) return rc;
    if (iterations == 0) return 0;
    if (int rc = check_fft_element_count("vg_fft_project", nx, ny)) return rc;

    std::lock_guard<std::mutex> lock(fft_mutex());
    VulkanContext& ctx = get_context();
    bool fp32 = resolve_precision(ctx) == 1;
    FftPlan& plan = get_plan(ctx, nx, ny, fp32);
    CommandStream& cs = current_stream();
    const size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    const uint64_t bytes = complex_bytes(fp32) * static_cast<uint64_t>(n);
    // Plain transforms never pay for these two. Their size stays right because another nx, ny or
    // precision gets a new plan.
    if (plan.q.empty()) plan.q = create_buffer(ctx, bytes, kMemDevice, "vexo_gpu project Q");
    if (plan.p.empty()) plan.p = create_buffer(ctx, bytes, kMemDevice, "vexo_gpu project P");

    {
        const double inv_n = 1.0 / (static_cast<double>(ny) * static_cast<double>(nx));
        std::vector<double> q(2 * n), p(2 * n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            bool set = mask && mask[i] != 0;
            // Holds the inverse scale as well, since the passes do not scale: 16 x 12 with a
            // window of 0.5 stores 0.5 / 192. That is why the download below uses a scale of 1.
            // The imaginary part carries the mask flag.
            q[2 * i] = window[i] * inv_n;
            q[2 * i + 1] = set ? 1.0 : 0.0;
            if (set) {
                p[2 * i] = z0[2 * i];
                p[2 * i + 1] = z0[2 * i + 1];
            }
        }
        upload_values(cs, plan, plan.a, z, 2 * n, "vg_fft_project upload z");
        upload_values(cs, plan, plan.q, q.data(), 2 * n, "vg_fft_project upload window");
        upload_values(cs, plan, plan.p, p.data(), 2 * n, "vg_fft_project upload z0");
    }

    const uint32_t groups = static_cast<uint32_t>(std::clamp<uint64_t>((n + 255) / 256, 1, 65535));
    cs.begin_commands();
    DeviceBuffer* current = &plan.a;
    DeviceBuffer* other = &plan.b;
    // Both directions take the same number of passes, so each round ends in plan.a again: 8 x 4
    // needs three passes to reach b for mode 0 and three more back.
    for (int i = 1; i <= iterations; ++i) {
        if (nx > 1) run_axis_passes(cs, current, other, nx, ny, nx, 1, plan.tw_x, 0);
        if (ny > 1) run_axis_passes(cs, current, other, ny, nx, 1, nx, plan.tw_y, 0);
        dispatch_project(cs, *current, plan, static_cast<int>(n), 0, 0, groups);
        if (nx > 1) run_axis_passes(cs, current, other, nx, ny, nx, 1, plan.tw_x, 1);
        if (ny > 1) run_axis_passes(cs, current, other, ny, nx, 1, nx, plan.tw_y, 1);
        // Ends on the bare inverse transform; with a single iteration mode 1 then never runs.
        if (i == iterations && (flags & kProjectEndInverse)) break;
        dispatch_project(cs, *current, plan, static_cast<int>(n), 1, flags & kProjectRealField, groups);
    }
    cs.submit_and_wait("vg_fft_project");
    download_values(cs, plan, *current, z, 2 * n, 1.0, "vg_fft_project download");
    return 0;
}

}  // namespace vexo::gpu
