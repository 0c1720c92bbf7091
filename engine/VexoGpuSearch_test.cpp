// How the engine finds, checks and rejects GPU libraries, with stand-in libraries built for
// the purpose (a good one, one of another interface version, one without exports, one whose
// self test fails).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "VexoGpu.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

struct Scene {
    fs::path dir;
    explicit Scene(const char* name) {
        dir = fs::temp_directory_path() / ("vexo_gpusearch_" + std::string(name) + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scene() {
        ResetGpuLibraryForTest("");
        unsetenv("VEXO_GPU");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void Put(const char* source, const char* kind, const fs::path& sub = {}) {
        fs::create_directories(dir / sub);
        fs::copy_file(source, dir / sub / ("libvexo_gpu_" + std::string(kind) + ".so"));
    }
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
        s.Put(FAKE_GPU_NOEXPORTS, "cuda");
        setenv("VEXO_GPU", "vulkan", 1);
        EXPECT_EQ(s.Status(), "CPU (no GPU library vexo_gpu)") << "the CUDA file is not looked at";
    }
    {
        Scene s("abi");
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
        s.Put(FAKE_GPU_NOEXPORTS, "cuda");
        s.Put(FAKE_GPU_SELFTESTFAILS, "vulkan");
        EXPECT_EQ(s.Status(),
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
    TGpuBuffer buf(2 * 8 * 4, 0.0);
    std::string err;
    EXPECT_FALSE(GpuFft2D(8, 4, false, buf, err));
    EXPECT_EQ(err, "no device here (-1)");
}
