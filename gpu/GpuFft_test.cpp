// Transforms, projection, self test and precision on a real Vulkan device
// (Mesa's software device in CI). Without any Vulkan driver the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DeviceBuffer.h"
#include "FftPlan.h"
#include "GpuError.h"
#include "GpuTestSupport.h"
#include "SelfTest.h"
#include "VulkanContext.h"
#include "vexo_gpu_vulkan.h"

using namespace vexo::gpu;
using namespace vexo::gpu::testing;

namespace {

// Message text for failed assertions. The last error is kept per thread, so this has to run on the
// thread whose call failed.
std::string error_text() {
    char buf[512];
    vg_last_error(buf, sizeof(buf));
    return buf;
}

// Starts each test without a precision override or environment variable, so the device's own
// choice applies. The plan cache and its counters outlive a single test, so tests compare counter
// differences and not absolute values.
class GpuFft : public ::testing::Test {
  protected:
    void SetUp() override {
        select_test_device();
        vg_set_precision(-1);
        unsetenv("VEXO_GPU_PRECISION");
        // With the override cleared, a negative answer means that no context could be made. Only a
        // missing driver skips the test; other errors fail it, so a broken driver is not mistaken
        // for an absent one.
        if (vg_get_precision() < 0) {
            int code = vg_last_error(nullptr, 0);
            if (code == kErrNoVulkan) GTEST_SKIP() << "no Vulkan driver on this machine: " << error_text();
            FAIL() << "Vulkan context failed: " << code << " " << error_text();
        }
    }
    // Also runs after a failed ASSERT has left the test body early, so a forced precision does not
    // leak into the next test.
    void TearDown() override {
        vg_set_precision(-1);
        unsetenv("VEXO_GPU_PRECISION");
    }
    // Asks the device and not the current precision, which may be forced to FP32 on a device that
    // has FP64.
    bool fp64_device() { return get_context().has_fp64; }
};

// x is the fast axis: element (x, y) sits at index y * nx + x.
struct Size {
    int nx, ny;
};

// Forward and inverse of one size against the direct DFT; returns the larger
// relative error.
double transform_error(int nx, int ny, unsigned seed) {
    // Both directions start from the same input x, so an error in one cannot cancel an error in
    // the other as it could in a round trip.
    std::vector<double> x = test_signal(nx, ny, seed), y = x;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_EQ(vg_fft2d(nx, ny, 0, y.data()), 0) << error_text();
    double ef = relative_error(to_complex(y), reference_dft2d(to_complex(x), nx, ny, false));
    std::vector<double> u = x;
    EXPECT_EQ(vg_fft2d(nx, ny, 1, u.data()), 0) << error_text();
    double ei = relative_error(to_complex(u), reference_dft2d(to_complex(x), nx, ny, true));
    return std::max(ef, ei);
}

// Covers lengths of 1, each radix alone, repeated radices (343 = 7 * 7 * 7, 256 = 4 * 4 * 4 * 4)
// and mixed ones. Both parities of the pass count occur: 8 x 8 takes four passes and ends in
// buffer a, 1 x 60 takes three (4, 3, 5) and ends in b.
const Size kSizes[] = {{1, 1},  {2, 2},   {8, 8},   {12, 10}, {7, 5},     {14, 9},    {49, 35}, {1, 60},
                       {60, 1}, {64, 48}, {343, 2}, {3, 125}, {256, 256}, {1000, 10}, {210, 6}};

TEST_F(GpuFft, MatchesDirectDftInDoublePrecision) {
    if (!fp64_device()) GTEST_SKIP() << "device without FP64";
    unsigned seed = 1;
    for (Size s : kSizes) {
        double e = transform_error(s.nx, s.ny, seed++);
        // A size over the limit does not stop the loop, so one run reports the error of every
        // size.
        EXPECT_LT(e, 1e-12) << s.nx << " x " << s.ny;
        std::printf("fp64 %4d x %4d: relative error %.2e\n", s.nx, s.ny, e);
    }
}

TEST_F(GpuFft, MatchesDirectDftInSinglePrecision) {
    // FP32 needs no device feature check, so this test has no FP64 skip.
    vg_set_precision(1);
    // Without this check a run that stayed in FP64 would pass the looser limit unnoticed.
    ASSERT_EQ(vg_get_precision(), 1);
    unsigned seed = 7;
    for (Size s : kSizes) {
        double e = transform_error(s.nx, s.ny, seed++);
        // The limit is about 17 times the float epsilon of 1.2e-7.
        EXPECT_LT(e, 2e-6) << s.nx << " x " << s.ny;
        std::printf("fp32 %4d x %4d: relative error %.2e\n", s.nx, s.ny, e);
    }
}

TEST_F(GpuFft, KnownSmallTransforms) {
    // 2 x 2 impulse: four ones; its inverse gives the impulse back.
    std::vector<double> d = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(vg_fft2d(2, 2, 0, d.data()), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(d[2 * i], 1.0, 1e-15);
        EXPECT_NEAR(d[2 * i + 1], 0.0, 1e-15);
    }
    ASSERT_EQ(vg_fft2d(2, 2, 1, d.data()), 0);
    // The four ones add up to 4, and the inverse scale of 1/(2 * 2) brings that back to 1.
    EXPECT_NEAR(d[0], 1.0, 1e-15);
    for (int i = 1; i < 8; ++i) EXPECT_NEAR(d[i], 0.0, 1e-15);

    // 1 x 1: nothing to transform; the inverse scale is 1.
    double one[2] = {0.25, -3.5};
    ASSERT_EQ(vg_fft2d(1, 1, 0, one), 0);
    // Exact equality holds in either precision because 0.25 and -3.5 are exact as floats.
    EXPECT_EQ(one[0], 0.25);
    EXPECT_EQ(one[1], -3.5);
    ASSERT_EQ(vg_fft2d(1, 1, 1, one), 0);
    EXPECT_EQ(one[0], 0.25);
    EXPECT_EQ(one[1], -3.5);

    // The forward kernel is exp(-2 pi i jk/n): a wave exp(+2 pi i 3x/12) lands in bin 3.
    std::vector<double> w(2 * 12);
    for (int x = 0; x < 12; ++x) {
        w[2 * x] = std::cos(2 * M_PI * 3 * x / 12);
        w[2 * x + 1] = std::sin(2 * M_PI * 3 * x / 12);
    }
    ASSERT_EQ(vg_fft2d(12, 1, 0, w.data()), 0);
    for (int k = 0; k < 12; ++k) {
        // Twelve terms of size 1 add up to 12, as the forward transform is not scaled. With the
        // opposite sign in the kernel the peak would land in bin 12 - 3 = 9.
        EXPECT_NEAR(w[2 * k], k == 3 ? 12.0 : 0.0, 1e-12) << k;
        EXPECT_NEAR(w[2 * k + 1], 0.0, 1e-12) << k;
    }
}

TEST_F(GpuFft, RoundTripRestoresInput) {
    for (bool fp32 : {false, true}) {
        // Leaves out just the FP64 half on a device without it; the FP32 half still runs.
        if (!fp32 && !fp64_device()) continue;
        vg_set_precision(fp32 ? 1 : 0);
        for (Size s : {Size{36, 20}, Size{128, 7}, Size{1, 98}}) {
            std::vector<double> x = test_signal(s.nx, s.ny, 3), y = x;
            ASSERT_EQ(vg_fft2d(s.nx, s.ny, 0, y.data()), 0);
            ASSERT_EQ(vg_fft2d(s.nx, s.ny, 1, y.data()), 0);
            double worst = 0;
            // This is an absolute difference per real value, unlike the relative errors above.
            for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
            EXPECT_LT(worst, fp32 ? 1e-6 : 1e-14) << s.nx << " x " << s.ny << (fp32 ? " fp32" : " fp64");
        }
    }
}

// Plane waves transform into single bins of height nx*ny: a closed form that
// checks sizes too large for a direct DFT.
void check_plane_waves(int nx, int ny, double tol) {
    // Three separate bins, two of them near the upper end of an axis where negative frequencies
    // lie, with different heights and one negative sign. For 1024 x 1024 the heights are 1048576,
    // 524288 and -262144.
    struct Wave {
        int kx, ky;
        double amp;
    } waves[] = {{3, 5, 1.0}, {nx - 17, 2, 0.5}, {0, ny - 1, -0.25}};
    std::vector<double> d(2 * static_cast<size_t>(nx) * ny, 0.0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double re = 0, im = 0;
            for (const Wave& w : waves) {
                double a =
                    2 * M_PI * ((static_cast<double>(w.kx) * x) / nx + (static_cast<double>(w.ky) * y) / ny);
                re += w.amp * std::cos(a);
                im += w.amp * std::sin(a);
            }
            d[2 * (static_cast<size_t>(y) * nx + x)] = re;
            d[2 * (static_cast<size_t>(y) * nx + x) + 1] = im;
        }
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(vg_fft2d(nx, ny, 0, d.data()), 0) << error_text();
    const double n = static_cast<double>(nx) * ny;
    double worst = 0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double want = 0;
            for (const Wave& w : waves)
                if (w.kx == x && w.ky == y) want += w.amp * n;
            size_t i = static_cast<size_t>(y) * nx + x;
            // The expected value is real, so the whole imaginary part counts as error.
            worst = std::max(worst, std::hypot(d[2 * i] - want, d[2 * i + 1]));
        }
    // Dividing by nx * ny measures the error against the height of a wave of amplitude 1.
    EXPECT_LT(worst / n, tol) << nx << " x " << ny;
    std::printf("plane waves %d x %d: worst error / N = %.2e\n", nx, ny, worst / n);
}

TEST_F(GpuFft, LargeTransformsWithChunkedTransfers) {
    if (!fp64_device()) GTEST_SKIP() << "device without FP64";
    // 1024 x 1024 complex doubles are exactly one 16 MiB chunk per direction:
    // upload, compute and download are three submissions.
    check_plane_waves(1024, 1024, 1e-12);  // builds the plan (twiddle uploads)
    // Read after the first call, so the twiddle uploads of the plan build are not counted.
    uint64_t before = current_stream().submissions();
    check_plane_waves(1024, 1024, 1e-12);
    EXPECT_EQ(current_stream().submissions() - before, 3u);
    EXPECT_EQ(current_stream().upload_staging().capacity, kStagingChunkBytes);
    // 1050 x 1000 needs two chunks each way.
    check_plane_waves(1050, 1000, 1e-12);
    before = current_stream().submissions();
    check_plane_waves(1050, 1000, 1e-12);
    // 1050 x 1000 values of 16 bytes are 16800000 bytes, 22784 more than one chunk: two uploads,
    // one compute submission, two downloads.
    EXPECT_EQ(current_stream().submissions() - before, 5u);
    // The staging buffer stays at one chunk although the transfer is larger.
    EXPECT_EQ(current_stream().download_staging().capacity, kStagingChunkBytes);
}

TEST_F(GpuFft, PlanIsCachedPerSizeAndPrecision) {
    std::vector<double> a = test_signal(64, 64), b = test_signal(128, 64);
    ASSERT_EQ(vg_fft2d(64, 64, 0, a.data()), 0);
    // Read after the first transform, because whether that one built a plan depends on what an
    // earlier test left in the cache.
    uint64_t n0 = plan_builds();
    // The direction is not part of the key, so the inverse reuses the plan.
    ASSERT_EQ(vg_fft2d(64, 64, 1, a.data()), 0);
    EXPECT_EQ(plan_builds(), n0);
    ASSERT_EQ(vg_fft2d(128, 64, 0, b.data()), 0);
    EXPECT_EQ(plan_builds(), n0 + 1);
    // The 128 x 64 plan has taken the only slot, so 64 x 64 is built again.
    ASSERT_EQ(vg_fft2d(64, 64, 0, a.data()), 0);
    EXPECT_EQ(plan_builds(), n0 + 2);
    // A new precision replaces the stream, and the plan is released with it.
    vg_set_precision(1);
    ASSERT_EQ(vg_fft2d(64, 64, 0, a.data()), 0);
    EXPECT_EQ(plan_builds(), n0 + 3);
    EXPECT_TRUE(current_stream().fp32());
}

TEST_F(GpuFft, ConcurrentCallsAreSerialised) {
    std::vector<std::thread> threads;
    // The preset of 1.0 is far above the limit, so a thread that returns early on a failed call
    // still shows up as a failure. Each thread writes only its own element, which needs no lock.
    std::vector<double> errors(4, 1.0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &errors] {
            // Even threads use 16 x 9 and odd ones 20 x 14, so they keep replacing each other's
            // plan in the cache.
            int nx = t % 2 ? 20 : 16, ny = t % 2 ? 14 : 9;
            std::vector<double> x = test_signal(nx, ny, 40 + t), y = x;
            double worst = 0;
            for (int k = 0; k < 5; ++k) {
                // The transform overwrites its input, so each round starts from a fresh copy.
                y = x;
                if (vg_fft2d(nx, ny, 0, y.data()) != 0) return;
                worst = std::max(
                    worst, relative_error(to_complex(y), reference_dft2d(to_complex(x), nx, ny, false)));
            }
            errors[t] = worst;
        });
    for (auto& th : threads) th.join();
    double tol = resolve_precision(get_context()) == 1 ? 2e-6 : 1e-12;
    for (int t = 0; t < 4; ++t) EXPECT_LT(errors[t], tol) << "thread " << t;
}

// The projection written out from its definition on the CPU: per iteration
// z = inverse DFT(window * DFT(z)) (scaled), then, unless the last iteration
// ends with its inverse transform, the imaginary part is zeroed everywhere for
// a real field and the known values are put back inside the mask.
std::vector<Cplx> reference_project(int nx, int ny, int iterations, int flags, std::vector<Cplx> z,
                                    const std::vector<double>& window, const std::vector<Cplx>* z0,
                                    const std::vector<uint8_t>* mask) {
    for (int it = 1; it <= iterations; ++it) {
        z = reference_dft2d(z, nx, ny, false);
        // No 1/(nx * ny) appears here, as the inverse reference below is already scaled; the
        // device code folds that factor into its window instead.
        for (size_t i = 0; i < z.size(); ++i) z[i] *= window[i];
        z = reference_dft2d(z, nx, ny, true);
        // The values 2 and 1 tested here are kProjectEndInverse and kProjectRealField.
        if (it == iterations && (flags & 2)) break;
        // Zeroing comes before the known values are put back, so points inside the mask keep the
        // imaginary part of z0 even for a real field.
        if (flags & 1)
            for (auto& v : z) v = Cplx(v.real(), 0.0);
        if (mask)
            for (size_t i = 0; i < z.size(); ++i)
                if ((*mask)[i]) z[i] = (*z0)[i];
    }
    return z;
}

TEST_F(GpuFft, ProjectionMatchesCpuForm) {
    // The cases take all four flag combinations, fields with and without a mask, and fields of a
    // single row or column. The last one passes a mask that has no effect, since its only
    // iteration ends with the inverse transform.
    struct Case {
        int nx, ny, iterations, flags;
        bool with_mask;
    } cases[] = {{16, 12, 3, 0, true}, {16, 12, 3, 1, true}, {20, 14, 2, 2, true}, {20, 14, 4, 3, true},
                 {15, 7, 1, 2, false}, {15, 7, 2, 1, false}, {1, 40, 2, 1, true},  {24, 1, 3, 3, true},
                 {15, 7, 2, 3, false}, {16, 12, 1, 2, true}};
    for (bool fp32 : {false, true}) {
        if (!fp32 && !fp64_device()) continue;
        vg_set_precision(fp32 ? 1 : 0);
        for (const Case& c : cases) {
            size_t n = static_cast<size_t>(c.nx) * c.ny;
            std::vector<double> z = test_signal(c.nx, c.ny, 11), z0 = test_signal(c.nx, c.ny, 12), window(n);
            std::vector<uint8_t> mask(n);
            for (int y = 0; y < c.ny; ++y)
                for (int x = 0; x < c.nx; ++x) {
                    // Distance from index 0 with wrap-around: for nx = 16, x = 1 and x = 15 both
                    // give 1/16. The window thus peaks at frequency zero in the transform's own
                    // order and falls to exp(-4), about 0.018, where both distances are 0.5.
                    double fx = std::min(x, c.nx - x) / double(c.nx),
                           fy = std::min(y, c.ny - y) / double(c.ny);
                    window[y * c.nx + x] = std::exp(-8.0 * (fx * fx + fy * fy));
                    double dx = x - c.nx / 2.0, dy = y - c.ny / 2.0;
                    // A disc around the centre, with values 1 to 3 inside, because any nonzero
                    // byte has to count as set.
                    mask[y * c.nx + x] =
                        dx * dx + dy * dy < c.nx * c.ny / 8.0 ? static_cast<uint8_t>(1 + x % 3) : 0;
                }
            // Copied before the device call, which overwrites z with its result.
            std::vector<Cplx> zc = to_complex(z), z0c = to_complex(z0);
            std::vector<Cplx> want =
                reference_project(c.nx, c.ny, c.iterations, c.flags, zc, window, c.with_mask ? &z0c : nullptr,
                                  c.with_mask ? &mask : nullptr);
            int rc = vg_fft_project(c.nx, c.ny, c.iterations, c.flags, z.data(), window.data(),
                                    c.with_mask ? z0.data() : nullptr, c.with_mask ? mask.data() : nullptr);
            ASSERT_EQ(rc, 0) << error_text();
            double e = relative_error(to_complex(z), want);
            EXPECT_LT(e, fp32 ? 2e-6 : 1e-12) << c.nx << " x " << c.ny << " it " << c.iterations << " flags "
                                              << c.flags << (fp32 ? " fp32" : " fp64");
        }
    }
}

TEST_F(GpuFft, ProjectionSpecialCases) {
    const int nx = 12, ny = 10;
    const size_t n = nx * ny;
    // The known values are 9.0 everywhere, so a single one slipping past the zero mask would stand
    // out at once.
    std::vector<double> z = test_signal(nx, ny, 5), ones(n, 1.0), z0(2 * n, 9.0);
    std::vector<uint8_t> none(n, 0);
    // A window of ones and an empty mask: z comes back within rounding.
    std::vector<double> y = z;
    ASSERT_EQ(vg_fft_project(nx, ny, 3, 0, y.data(), ones.data(), z0.data(), none.data()), 0);
    double tol = resolve_precision(get_context()) == 1 ? 1e-6 : 1e-14;
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], z[i], tol);
    // The device keeps nothing between calls: the next transform is unaffected.
    std::vector<double> x = test_signal(nx, ny, 6), f = x;
    ASSERT_EQ(vg_fft2d(nx, ny, 0, f.data()), 0);
    EXPECT_LT(relative_error(to_complex(f), reference_dft2d(to_complex(x), nx, ny, false)), tol);
}

TEST_F(GpuFft, SelfTestDescriptionAndHeap) {
    char desc[512];
    double gib = -1;
    ASSERT_EQ(vg_self_test(desc, sizeof(desc), &gib), 1) << error_text();
    VulkanContext& ctx = get_context();
    std::string want = ctx.device_name + (ctx.has_fp64 ? " (Vulkan, FP64)" : " (Vulkan, FP32)");
    EXPECT_EQ(std::string(desc), want);
    EXPECT_GT(gib, 0.0);
    // A successful call leaves no error code behind.
    EXPECT_EQ(vg_last_error(nullptr, 0), 0);
    char small[10];
    ASSERT_EQ(vg_self_test(small, sizeof(small), nullptr), 1);
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(std::string(small), want.substr(0, 9));
    // All outputs are optional, so a caller can ask for the verdict alone.
    EXPECT_EQ(vg_self_test(nullptr, 0, nullptr), 1);
}

TEST_F(GpuFft, PrecisionChoice) {
    VulkanContext& ctx = get_context();
    int automatic = ctx.has_fp64 ? 0 : 1;
    EXPECT_EQ(vg_get_precision(), automatic);
    vg_set_precision(1);
    EXPECT_EQ(vg_get_precision(), 1);
    char desc[512];
    ASSERT_EQ(vg_self_test(desc, sizeof(desc), nullptr), 1) << error_text();
    EXPECT_NE(std::string(desc).find("(Vulkan, FP32)"), std::string::npos);
    if (ctx.has_fp64) {
        // Any other override value is reported as set and runs FP64 kernels.
        vg_set_precision(5);
        EXPECT_EQ(vg_get_precision(), 5);
        // Floats could not meet this limit, so passing it shows that double precision kernels ran.
        // run_fft2d chooses FP32 for the value 1 alone.
        EXPECT_LT(transform_error(20, 12, 2), 1e-12);
        EXPECT_FALSE(current_stream().fp32());
    }
    vg_set_precision(-1);
    EXPECT_EQ(vg_get_precision(), automatic);

    // The variable wins over the override; only exact spellings count.
    struct {
        const char* value;
        int want;
    } env[] = {{"fp32", 1}, {"FP32", 1},         {"fp32acc", 1}, {"FP32NAIVE", 1},
               {"fp64", 0}, {"Fp32", automatic}, {"", automatic}};
    for (auto e : env) {
        setenv("VEXO_GPU_PRECISION", e.value, 1);
        // The variable is read anew at each query, so changing it takes effect without a new
        // context.
        EXPECT_EQ(vg_get_precision(), e.want) << e.value;
    }
    setenv("VEXO_GPU_PRECISION", "fp32", 1);
    // Set after the variable and asking for the opposite, yet the variable still decides.
    vg_set_precision(0);
    EXPECT_EQ(vg_get_precision(), 1);
    ASSERT_EQ(vg_self_test(desc, sizeof(desc), nullptr), 1) << error_text();
    EXPECT_NE(std::string(desc).find("(Vulkan, FP32)"), std::string::npos);
}

TEST_F(GpuFft, DeviceBuffersAndTransferLimits) {
    VulkanContext& ctx = get_context();
    DeviceBuffer b0 = create_buffer(ctx, 0, kMemDevice, "test zero");
    DeviceBuffer b17 = create_buffer(ctx, 17, kMemDownload, "test small");
    EXPECT_EQ(b0.capacity, 16u);
    EXPECT_EQ(b17.capacity, 32u);
    EXPECT_NE(b0.address, 0u);
    // Only the download buffer is visible to the host; the device buffer below has no mapping.
    EXPECT_NE(b17.mapped, nullptr);
    EXPECT_EQ(b0.mapped, nullptr);
    std::vector<double> d = test_signal(4, 1);
    ASSERT_EQ(vg_fft2d(4, 1, 0, d.data()), 0);  // makes the stream
    // The reference stays valid through this test because nothing below changes the precision,
    // which would replace the stream.
    CommandStream& cs = current_stream();
    unsigned char host[64] = {};
    try {
        // The limit is the capacity of 32 and not the 17 bytes asked for: 33 is refused here,
        // while the round trip below moves 32 bytes through the same buffer.
        cs.download(host, b17, 33, "test download");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), -1);
        EXPECT_STREQ(e.what(), "test download: download exceeds buffer size");
    }
    try {
        // 17 bytes are one more than the 16 that a buffer of size 0 gets.
        cs.upload(b0, host, 17, "test upload");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), -1);
        EXPECT_STREQ(e.what(), "test upload: upload exceeds buffer size");
    }
    // Round trip of 32 bytes through the device.
    for (int i = 0; i < 32; ++i) host[i] = static_cast<unsigned char>(i * 7 + 1);
    cs.upload(b17, host, 32, "test upload");
    unsigned char back[32] = {};
    cs.download(back, b17, 32, "test download");
    EXPECT_EQ(std::memcmp(host, back, 32), 0);
    // 16 MiB is one chunk; one byte more makes a second chunk of that byte.
    {
        const uint64_t big = kStagingChunkBytes + 1;
        DeviceBuffer dev = create_buffer(ctx, big, kMemDevice, "test chunks");
        std::vector<unsigned char> up(big), down(big, 0);
        for (uint64_t i = 0; i < big; ++i) up[i] = static_cast<unsigned char>((i * 131) >> 3);
        for (uint64_t bytes : {kStagingChunkBytes, big}) {
            // Counting from here leaves out submissions of earlier transfers on the shared stream.
            uint64_t before = cs.submissions();
            cs.upload(dev, up.data(), bytes, "test chunks");
            EXPECT_EQ(cs.submissions() - before, bytes == big ? 2u : 1u) << bytes;
        }
        EXPECT_LE(cs.upload_staging().capacity, kStagingChunkBytes);
        cs.download(down.data(), dev, big, "test chunks");
        EXPECT_TRUE(up == down);
        destroy_buffer(ctx, dev);
    }
    // A buffer beyond the device's limits is refused before the driver sees it.
    try {
        DeviceBuffer huge = create_buffer(ctx, uint64_t(1) << 50, kMemDevice, "test huge");
        // Reached only if the creation wrongly succeeds, so that the failing test does not leak
        // the buffer.
        destroy_buffer(ctx, huge);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 3002);
        // rfind at position 0 tests for a prefix: the message has to begin with the buffer's
        // label, while the rest is left open.
        EXPECT_EQ(std::string(e.what()).rfind("test huge: ", 0), 0u) << e.what();
    }
    destroy_buffer(ctx, b0);
    destroy_buffer(ctx, b17);
    destroy_buffer(ctx, b17);  // safe on an empty record
    EXPECT_TRUE(b17.empty());
}

TEST_F(GpuFft, PipelineErrors) {
    VulkanContext& ctx = get_context();
    try {
        // 5 names no kernel. The expected code -41 is the value of kErrNoSuitableDevice, so the
        // text is what identifies the error.
        get_pipeline(ctx, 5, false);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), -41);
        EXPECT_STREQ(e.what(), "unknown GPU kernel");
    }
    EXPECT_NE(get_pipeline(ctx, kKernelRadix, true), VK_NULL_HANDLE);
    // Asking twice must return the same handle, which shows that the pipeline is kept and not
    // built again.
    EXPECT_EQ(get_pipeline(ctx, kKernelRadix, true), get_pipeline(ctx, kKernelRadix, true));
}

}  // namespace
