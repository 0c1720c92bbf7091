// Binding of the suite's GPU compute library (vexo_gpu_cuda or vexo_gpu_vulkan), found and
// loaded at run time, checked by interface version and self test, and wrapped for the FFT
// engine. Without a usable library every FFT runs on the CPU.
#pragma once

#include <fenv.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../gpu/vexo_gpu_vulkan.h"
#include "IFFFT.h"

namespace vexo {

enum TVexoGpuKind { vgkNone = 0, vgkCuda = 1, vgkVulkan = 2 };

// The library's C exports, typed from the library's own declarations so that the two cannot
// drift apart. The library is loaded at run time; nothing here links against it.
using TVgAbiVersionFn = decltype(&vg_abi_version);
using TVgSelfTestFn = decltype(&vg_self_test);
using TVgLastErrorFn = decltype(&vg_last_error);
using TVgFft2dFn = decltype(&vg_fft2d);
using TVgFftSupportedFn = decltype(&vg_fft_supported);
using TVgFftProjectFn = decltype(&vg_fft_project);

// The entry points the FFT engine calls; each nullptr when the library lacks it.
struct TGpuEntryPoints {
    TVgFft2dFn Fft2d = nullptr;
    TVgFftSupportedFn FftSupported = nullptr;
    TVgLastErrorFn LastError = nullptr;
    TVgFftProjectFn FftProject = nullptr;
};

// Allow the GPU library at all.
inline constexpr bool UseGpu = true;
// Size of the text buffers exchanged with the library.
inline constexpr int GpuTextBufferSize = 512;

class TVexoGpuLibrary {
  public:
    TVexoGpuLibrary(std::string baseName, std::string abiExport, int requiredAbi, std::string selfTestExport);
    TVexoGpuLibrary(const TVexoGpuLibrary&) = delete;
    TVexoGpuLibrary& operator=(const TVexoGpuLibrary&) = delete;
    // Leaves the library loaded: plans and contexts inside it live until the process ends.
    ~TVexoGpuLibrary() = default;

    // Runs the search once; whether a library passed its checks.
    bool LoadGpuLibrary();
    // Loads one candidate file and checks it; a rejection text is appended to errors.
    bool TryLoadGpuLibrary(const std::string& file, TVexoGpuKind kind, std::string& errors);
    // The export of the accepted library, or nullptr.
    void* GetProc(const char* name) const;

    std::string BaseName;
    std::string AbiExport;
    int RequiredAbi = 1;
    void* LibHandle = nullptr;
    TVexoGpuKind Kind = vgkNone;
    std::string Device;
    std::string StatusText;
    bool Tried = false;
    std::mutex Lock;
    std::string SelfTestExport;
};

// The process-wide instance: created, searched and bound once.
TVexoGpuLibrary& GetGpuLibrary();

bool GpuAvailable();
std::string GpuStatusText();
bool GpuFftSupported(int n);
std::string GpuLastError();
// In place on buf (2*nx*ny doubles in the layout of TGpuBuffer); nx = columns, ny = rows.
bool GpuFft2D(int nx, int ny, bool inverse, TGpuBuffer& buf, std::string& errorText);
bool GpuProjectAvailable();
// z: 2*nx*ny doubles, in place; window: nx*ny; z0: 2*nx*ny; mask: nx*ny bytes.
bool GpuFftProject(int nx, int ny, int iterations, int flags, TGpuBuffer& z, const TDoubleVector& window,
                   const TGpuBuffer& z0, const std::vector<std::uint8_t>& mask, std::string& errorText);

// Every call into a GPU library runs with all floating-point exceptions masked; the previous
// state comes back afterwards without raising flags that the call left pending.
using TFpuMask = fenv_t;
TFpuMask MaskFpuExceptions();
void RestoreFpuExceptions(const TFpuMask& mask);

// ---- test hook --------------------------------------------------------------------------

// Non-null: the engine sees a loaded library with these entry points and the device text
// (status "GPU: " + device). Null: back to the outcome of the real search.
void SetGpuEntryPointsForTest(const TGpuEntryPoints* entryPoints, const std::string& device = {});
// Forgets the search so the next use searches again, in folder (empty: the executable's folder).
// Libraries loaded before stay loaded.
void ResetGpuLibraryForTest(const std::string& folder);

}  // namespace vexo
