/*
 * Tests the GPU wrappers without a real device: once with no library found, then with local
 * functions installed as entry points. The fakes record their arguments and return chosen codes,
 * which shows what the wrappers pass on, refuse or report. The first test runs the real search and
 * needs an environment where it finds no library and VEXO_GPU does not switch it off.
 */
#include "VexoGpu.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

using namespace vexo;

namespace {

int Calls = 0;
// Globals, because a plain function pointer carries no context. LastInverse starts at -1, a value
// neither direction passes.
int LastNx = 0, LastNy = 0, LastInverse = -1;

// Divides by zero and overflows on purpose: with the exceptions masked this only sets flags.
int FaultyFft2d(int nx, int ny, int inverse, double* data) {
    ++Calls;
    LastNx = nx;
    LastNy = ny;
    LastInverse = inverse;
    // volatile makes the division and the overflow happen at run time instead of being folded by
    // the compiler.
    volatile double zero = 0.0;
    volatile double big = 1e308;
    data[0] = 1.0 / zero + big * 10.0;
    // The direction picks the outcome, so one fake serves both the success and the failure path.
    return inverse ? 3 : 0;
}

int LastErrorText(char* buf, int len) {
    std::strncpy(buf, "device lost", static_cast<std::size_t>(len) - 1);
    return 3;
}

int SupportsEven(int n) { return n % 2 == 0; }

// Removes the override even when a test returns early.
struct FakeScope {
    explicit FakeScope(const TGpuEntryPoints& ep) { SetGpuEntryPointsForTest(&ep, "Test device (double)"); }
    ~FakeScope() { SetGpuEntryPointsForTest(nullptr); }
};

}  // namespace

TEST(VexoGpu, WithoutLibraryEverythingReportsTheCpu) {
    EXPECT_FALSE(GpuAvailable());
    EXPECT_FALSE(GpuProjectAvailable());
    EXPECT_FALSE(GpuFftSupported(64));
    EXPECT_EQ(GpuStatusText(), "CPU (no GPU library vexo_gpu)");
    EXPECT_EQ(GpuLastError(), "");
    TGpuBuffer buf(2 * 4 * 4, 0.0);
    std::string error;
    EXPECT_FALSE(GpuFft2D(4, 4, false, buf, error));
    EXPECT_EQ(error, GpuStatusText());
    EXPECT_FALSE(GpuFftProject(4, 4, 1, 0, buf, TDoubleVector(16), TGpuBuffer(32),
                               std::vector<std::uint8_t>(16), error));
    EXPECT_EQ(error, GpuStatusText());
    EXPECT_EQ(GetGpuLibrary().Kind, vgkNone);
    EXPECT_TRUE(GetGpuLibrary().Tried);
}

TEST(VexoGpu, WrappersPassSizesAndReportErrors) {
    TGpuEntryPoints ep;
    ep.Fft2d = FaultyFft2d;
    ep.FftSupported = SupportsEven;
    ep.LastError = LastErrorText;
    FakeScope fake(ep);
    EXPECT_TRUE(GpuAvailable());
    EXPECT_FALSE(GpuProjectAvailable());
    EXPECT_EQ(GpuStatusText(), "GPU: Test device (double)");
    EXPECT_TRUE(GpuFftSupported(12));
    EXPECT_FALSE(GpuFftSupported(11));

    TGpuBuffer buf(2 * 6 * 4, 0.0);
    std::string error;
    EXPECT_TRUE(GpuFft2D(6, 4, false, buf, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(LastNx, 6);
    EXPECT_EQ(LastNy, 4);
    EXPECT_EQ(LastInverse, 0);
    EXPECT_FALSE(GpuFft2D(6, 4, true, buf, error));
    EXPECT_EQ(error, "device lost (3)");

    // A buffer that does not hold nx*ny pairs never reaches the library.
    Calls = 0;
    // 47 doubles, one short of the 48 that 6 x 4 needs.
    TGpuBuffer shortBuf(2 * 6 * 4 - 1, 0.0);
    EXPECT_FALSE(GpuFft2D(6, 4, false, shortBuf, error));
    EXPECT_FALSE(GpuFft2D(0, 4, false, buf, error));
    EXPECT_EQ(Calls, 0);
    // All sizes fit 6 x 4, so the null FftProject is what refuses the call.
    EXPECT_FALSE(GpuFftProject(6, 4, 1, 0, buf, TDoubleVector(24), TGpuBuffer(48),
                               std::vector<std::uint8_t>(24), error));
    EXPECT_EQ(error, "vg_fft_project not in the library");
}

TEST(VexoGpu, CallsRunWithExceptionsMaskedAndLeaveNoFlags) {
    TGpuEntryPoints ep;
    ep.Fft2d = FaultyFft2d;
    ep.FftSupported = SupportsEven;
    FakeScope fake(ep);
    // Flags left from earlier work would otherwise be counted in pending below.
    std::feclearexcept(FE_ALL_EXCEPT);
    // Traps on: an unmasked division by zero inside the library would kill the process.
    feenableexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
    const int before = fegetexcept();
    TGpuBuffer buf(2 * 2 * 2, 0.0);
    std::string error;
    const bool ok = GpuFft2D(2, 2, false, buf, error);
    const int after = fegetexcept();
    const int pending = std::fetestexcept(FE_ALL_EXCEPT);
    // Traps go off before the checks, so that the test framework's own code does not run with them
    // enabled.
    fedisableexcept(FE_ALL_EXCEPT);
    EXPECT_TRUE(ok);
    EXPECT_EQ(after, before);
    EXPECT_EQ(pending, 0);
    // Infinity in the buffer proves that the faulty operations really ran.
    EXPECT_TRUE(std::isinf(buf[0]));
}
