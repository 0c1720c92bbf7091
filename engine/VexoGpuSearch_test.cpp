// How the engine finds, checks and rejects GPU libraries, with stand-in libraries built for
// the purpose (a good one, one of another interface version, one without exports, one whose
// self test fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "VexoGpu.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// One search scenario in its own temporary folder. The destructor undoes the folder override and
// the environment variable, so scenarios do not affect each other.
struct Scene {
    fs::path dir;
    explicit Scene(const char* name) {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() /
              ("vexo_gpusearch_" + std::string(name) + "_" + std::to_string(getpid()));
        // Leftovers must go first, as copy_file fails when its target already exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scene() {
        ResetGpuLibraryForTest("");
        unsetenv("VEXO_GPU");
        // Removal errors are collected here instead of thrown, because an exception leaving a
        // destructor ends the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void Put(const char* source, const char* kind, const fs::path& sub = {}) {
        fs::create_directories(dir / sub);
        fs::copy_file(source, dir / sub / ("libvexo_gpu_" + std::string(kind) + ".so"));
    }
    // Forces a new search in dir, so files and VEXO_GPU must be set up before this call.
    std::string Status() {
        ResetGpuLibraryForTest(dir.string());
        return GpuStatusText();
    }
};

}  // namespace

TEST(GpuSearch, StatusTexts) {
    {
        Scene s("off");
        s.Put(FAKE_GPU_GOOD, "vulkan");
        // The blanks and capitals test the normalization, and the good library in the folder shows
        // that "off" wins over it.
        setenv("VEXO_GPU", " OFF ", 1);
        EXPECT_EQ(s.Status(), "CPU (VEXO_GPU=off)");
        EXPECT_FALSE(GpuAvailable());
    }
    {
        Scene s("none");
        EXPECT_EQ(s.Status(), "CPU (no GPU library vexo_gpu)");
    }
    {
        Scene s("vulkanonly");
        // Had this file been opened, the status would name it with "exports missing".
        s.Put(FAKE_GPU_NOEXPORTS, "cuda");
        setenv("VEXO_GPU", "vulkan", 1);
        EXPECT_EQ(s.Status(), "CPU (no GPU library vexo_gpu)") << "the CUDA file is not looked at";
    }
    {
        Scene s("abi");
        // CUDA is tried first and rejected for its version; the search must go on to Vulkan, and
        // the rejection must not show in the status.
        s.Put(FAKE_GPU_ABI2, "cuda");
        s.Put(FAKE_GPU_GOOD, "vulkan");
        EXPECT_EQ(s.Status(), "GPU: Fake device (double precision)");
        EXPECT_TRUE(GpuAvailable());
        EXPECT_TRUE(GpuFftSupported(64));
        EXPECT_FALSE(GpuProjectAvailable());
        EXPECT_EQ(GetGpuLibrary().Kind, vgkVulkan);
    }
    {
        Scene s("rejected");
        // With no library accepted, both reasons appear in search order, joined by a semicolon.
        s.Put(FAKE_GPU_NOEXPORTS, "cuda");
        s.Put(FAKE_GPU_SELFTESTFAILS, "vulkan");
        EXPECT_EQ(
            s.Status(),
            "CPU (libvexo_gpu_cuda.so: exports missing; libvexo_gpu_vulkan.so: self test failed (no device "
            "here))");
        EXPECT_FALSE(GpuAvailable());
    }
    {
        Scene s("abionly");
        s.Put(FAKE_GPU_ABI2, "cuda");
        setenv("VEXO_GPU", "cuda", 1);
        EXPECT_EQ(s.Status(), "CPU (libvexo_gpu_cuda.so: ABI 2, needed 1)");
    }
    {
        // A library folder beside the executable takes the place of the executable's folder.
        Scene s("libfolder");
        s.Put(FAKE_GPU_GOOD, "vulkan");
        // An empty lib folder is enough to hide the good library next to it; the second half of
        // this case then puts a copy inside.
        fs::create_directories(s.dir / "lib");
        EXPECT_EQ(s.Status(), "CPU (no GPU library vexo_gpu)");
        s.Put(FAKE_GPU_GOOD, "vulkan", "lib");
        EXPECT_EQ(s.Status(), "GPU: Fake device (double precision)");
    }
}

TEST(GpuSearch, FailedTransformReportsTheLibraryError) {
    Scene s("call");
    s.Put(FAKE_GPU_GOOD, "vulkan");
    ASSERT_EQ(s.Status(), "GPU: Fake device (double precision)");
    // 64 doubles fit 8 x 4 exactly, so the size check passes and the failure comes from the
    // library.
    TGpuBuffer buf(2 * 8 * 4, 0.0);
    std::string err;
    EXPECT_FALSE(GpuFft2D(8, 4, false, buf, err));
    EXPECT_EQ(err, "no device here (-1)");
}

namespace {

// Gives the same values on each run. Row and column enter differently, so transposed data does not
// match, and the seed makes distinct fields.
vexo::TComplexImage TestImage(int w, int h, int seed) {
    vexo::TComplexImage z;
    AllocComplexImage(z, w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            z.Re[r][c] = std::sin(0.37 * (r * w + c) + seed) + 0.1 * c;
            z.Im[r][c] = std::cos(0.11 * r * c - seed) - 0.05 * r;
        }
    return z;
}

// Root of the summed squared differences over the summed squares of b. b is the reference: it sets
// the number of elements and must not be all zero.
double RelativeTo(const vexo::TComplexImage& a, const vexo::TComplexImage& b) {
    double d = 0, n = 0;
    for (std::size_t i = 0; i < b.Re.size(); ++i) {
        const double dr = a.Re.data()[i] - b.Re.data()[i], di = a.Im.data()[i] - b.Im.data()[i];
        d += dr * dr + di * di;
        n += b.Re.data()[i] * b.Re.data()[i] + b.Im.data()[i] * b.Im.data()[i];
    }
    return std::sqrt(d / n);
}

}  // namespace

// The library built with the program, bound and called through the engine on whatever Vulkan
// device the machine has (the software device in CI, chosen by index).
TEST(GpuSearch, BuiltLibraryServesTheEngine) {
    const fs::path built = fs::path(VEXO_BINARY_DIR) / "app" / "libvexo_gpu_vulkan.so";
    if (!fs::exists(built)) GTEST_SKIP() << "GPU library not built: " << built;
    // The last argument 0 keeps a device index that the environment has already set.
    setenv("VEXO_VULKAN_DEVICE", "0", 0);
    Scene s("built");
    s.Put(built.c_str(), "vulkan");
    const std::string status = s.Status();
    // rfind with position 0 tests for the prefix. A missing loader or device skips the test, while
    // any other rejection is a failure.
    if (status.rfind("GPU: ", 0) != 0) {
        if (status.find("Vulkan loader") != std::string::npos ||
            status.find("No Vulkan") != std::string::npos)
            GTEST_SKIP() << "no Vulkan driver on this machine: " << status;
        FAIL() << status;
    }
    EXPECT_NE(status.find(" (Vulkan, FP"), std::string::npos) << status;
    EXPECT_EQ(FftEngineDescription(), status + " (large arrays), " + CpuFftDescription());
    ASSERT_TRUE(GpuProjectAvailable());
    // 1000 is 2^3 * 5^3 and so fits the allowed factors; 22 is 2 * 11, and 11 does not.
    EXPECT_TRUE(GpuFftSupported(1000));
    EXPECT_FALSE(GpuFftSupported(22));
    // A device without FP64 computes in single precision, with a relative rounding step near 1e-7,
    // so it gets a wider tolerance.
    const double tol = status.find("FP64") != std::string::npos ? 1e-12 : 1e-5;

    // Width and height differ, so a swapped nx/ny or a transposed layout shows.
    const TComplexImage in = TestImage(16, 4, 1);
    for (bool inverse : {false, true}) {
        TComplexImage want = in;
        ASSERT_TRUE(CpuFft2D(want, inverse, 1));
        TGpuBuffer buf;
        PackComplexImage(in, buf);
        std::string err;
        ASSERT_TRUE(GpuFft2D(16, 4, inverse, buf, err)) << err;
        TComplexImage got = in;
        UnpackComplexImage(buf, got);
        EXPECT_LT(RelativeTo(got, want), tol) << (inverse ? "inverse" : "forward");
    }
    // 176 doubles match 22 x 4, so the wrapper lets the call through and the refusal of 22 is the
    // library's own.
    TGpuBuffer wrong(2 * 22 * 4, 0.0);
    std::string err;
    EXPECT_FALSE(GpuFft2D(22, 4, false, wrong, err));
    EXPECT_EQ(err, "vg_fft2d: size not 2^a 3^b 5^c 7^d (-60)");

    // The projection with a mask smaller than the field, both flags.
    TDoubleImage window;
    AllocDoubleImage(window, 16, 8, 0.0);
    // Distances wrap around the edges: row 7 of 8 counts as 1, as does column 15 of 16. The peak
    // of 1 is at element (0, 0).
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 16; ++c)
            window[r][c] = std::exp(-(std::min(r, 8 - r) + std::min(c, 16 - c)) / 4.0);
    TByteMask mask;
    mask.assign(10, 5, 0);
    // Sets rows 1 to 4 and columns 2 to 8, 28 of the 50 elements, so both set and clear elements
    // take part.
    for (int r = 1; r < 5; ++r)
        for (int c = 2; c < 9; ++c) mask[r][c] = 1;
    const TComplexImage ref = TestImage(10, 5, 2);
    const TComplexImage field = TestImage(16, 8, 3);
    for (int flags : {1, 2}) {
        TComplexImage want = field, got = field;
        CpuFftProject(want, window, ref, mask, 2, flags);
        ASSERT_TRUE(GpuFftProjectImage(got, window, ref, mask, 2, flags));
        EXPECT_LT(RelativeTo(got, want), tol) << "flags " << flags;
    }

    // A large transform: probed (the result agrees with the CPU's), then timed and decided.
    ClearFftDecisions();
    const TComplexImage large = TestImage(256, 256, 4);
    TComplexImage want = large;
    ASSERT_TRUE(CpuFft2D(want, false, 0));
    // The first call must leave decision 1, and the second must settle it at 2 or 3, so the order
    // and number of calls matter.
    for (int call = 0; call < 2; ++call) {
        TComplexImage z = large;
        ASSERT_TRUE(TryFft2D(z, false, 0));
        EXPECT_LT(RelativeTo(z, want), 1e-12);
        if (call == 0) {
            EXPECT_EQ(GetFftDecision(256, 256, false), 1);
        }
    }
    const int decided = GetFftDecision(256, 256, false);
    EXPECT_TRUE(decided == 2 || decided == 3) << decided;
    EXPECT_GT(GetFftRatio(256, 256, false), 0.0);
    // Decisions outlast the call that made them, so they are cleared again for tests that follow.
    ClearFftDecisions();
}
