/*
 * Finds a GPU library at run time, checks it and wraps its FFT exports, so that a caller gets
 * false and a text when no library can serve. The first use goes through ActiveGpu to
 * GetGpuLibrary, which searches once and copies the exports into BoundEntryPoints; later calls
 * reuse that outcome until a test resets it. A table installed by a test takes precedence and
 * skips the search. The transform wrappers check availability and buffer sizes first, then call
 * the library between MaskFpuExceptions and RestoreFpuExceptions.
 */
#include "VexoGpu.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "VexoCommon.h"

namespace vexo {

namespace {

// Held during the whole search, so threads that arrive together share one result. The library's
// own Lock and TestLock are taken while this one is held; taking them in the opposite order could
// deadlock.
std::mutex GpuLoadLock;
std::unique_ptr<TVexoGpuLibrary> GpuInstance;
// All null until a search accepts a library, and again after ResetGpuLibraryForTest.
TGpuEntryPoints BoundEntryPoints;  // from the accepted library

// Test override: the entry points and device text a test installed.
std::mutex TestLock;
bool TestActive = false;
TGpuEntryPoints TestEntryPoints;
std::string TestStatus;

// A copy of the state in force, taken from the test table or the real search, so callers need no
// lock while they use it.
struct TActiveGpu {
    bool Loaded = false;
    TGpuEntryPoints Ep;
    std::string Status;
};

std::string SearchFolder;  // test override of the executable's folder

std::string SearchFolderOverride() {
    std::lock_guard<std::mutex> g(TestLock);
    return SearchFolder;
}

// VEXO_GPU, trimmed and in lower case.
std::string GpuEnvValue() {
    const char* v = std::getenv("VEXO_GPU");
    // An unset variable gives a null pointer, which std::string must not be built from; it then
    // counts as empty.
    std::string s = v ? v : "";
    // The unsigned cast keeps bytes above 127 from comparing as negative and being trimmed. " OFF
    // " gives a = 1 and b = 4, hence "OFF"; a blank value ends with a == b and becomes empty.
    std::size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    s = s.substr(a, b - a);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

TActiveGpu ActiveGpu() {
    {
        // This lock must be released before GetGpuLibrary runs, because the search takes TestLock
        // again in SearchFolderOverride and std::mutex is not recursive.
        std::lock_guard<std::mutex> g(TestLock);
        if (TestActive) return {true, TestEntryPoints, TestStatus};
    }
    TVexoGpuLibrary& lib = GetGpuLibrary();
    return {lib.Kind != vgkNone, BoundEntryPoints, lib.StatusText};
}

std::string TextFromBuffer(const char* buf) {
    // The length is bounded by the buffer size, so the read ends there even if no zero byte is
    // found.
    return std::string(buf, strnlen(buf, static_cast<std::size_t>(GpuTextBufferSize)));
}

std::string LastErrorOf(const TGpuEntryPoints& ep) {
    if (!ep.LastError) return {};
    char buf[GpuTextBufferSize];
    // Zeroed first, so a library that writes nothing yields an empty text instead of stack
    // contents.
    std::memset(buf, 0, sizeof buf);
    TFpuMask m = MaskFpuExceptions();
    ep.LastError(buf, GpuTextBufferSize);
    RestoreFpuExceptions(m);
    buf[GpuTextBufferSize - 1] = 0;
    return TextFromBuffer(buf);
}

}  // namespace

TVexoGpuLibrary::TVexoGpuLibrary(std::string baseName, std::string abiExport, int requiredAbi,
                                 std::string selfTestExport)
    : BaseName(std::move(baseName)),
      AbiExport(std::move(abiExport)),
      RequiredAbi(requiredAbi),
      SelfTestExport(std::move(selfTestExport)) {}

bool TVexoGpuLibrary::LoadGpuLibrary() {
    std::lock_guard<std::mutex> g(Lock);
    // The first outcome is final for this object, a failure included; later changes to VEXO_GPU or
    // to the folder have no effect on it.
    if (Tried) return Kind != vgkNone;
    Tried = true;
    const std::string value = GpuEnvValue();
    // Returns before any file is looked at. The status quotes the normalized value, so " OFF "
    // reads "CPU (VEXO_GPU=off)".
    if (value == "off" || value == "cpu" || value == "0") {
        StatusText = "CPU (VEXO_GPU=" + value + ")";
        return false;
    }
    std::vector<TVexoGpuKind> kinds;
    // Any other value, empty or unknown, tries both kinds with CUDA first; the order of the list
    // is the order of preference.
    if (value == "cuda")
        kinds = {vgkCuda};
    else if (value == "vulkan")
        kinds = {vgkVulkan};
    else
        kinds = {vgkCuda, vgkVulkan};

    // A "lib" folder beside the executable holds the libraries when it exists; the executable's
    // own folder is then not searched.
    std::string folder = SearchFolderOverride();
    if (folder.empty()) folder = ExecutableFolder();
    // Without the slash, "/opt/app" and "lib" would join to "/opt/applib".
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::error_code ec;
    // The error_code overload reports a missing or unreadable folder as false instead of throwing.
    if (std::filesystem::is_directory(folder + "lib", ec)) folder += "lib/";

    std::string errors;
    for (TVexoGpuKind kind : kinds) {
        // For example "libvexo_gpu_cuda.so" when BaseName is "vexo_gpu".
        const std::string file = folder + "lib" + BaseName + (kind == vgkCuda ? "_cuda" : "_vulkan") + ".so";
        // The first accepted library ends the search. Texts of candidates rejected before it are
        // dropped, as TryLoadGpuLibrary has already set the "GPU: " status.
        if (std::filesystem::is_regular_file(file, ec) && TryLoadGpuLibrary(file, kind, errors)) break;
    }
    if (Kind == vgkNone)
        StatusText = errors.empty() ? "CPU (no GPU library " + BaseName + ")" : "CPU (" + errors + ")";
    return Kind != vgkNone;
}

// Sets LibHandle, Kind, Device and StatusText together on acceptance and leaves them alone on
// rejection, so Kind alone tells whether a library is in use.
bool TVexoGpuLibrary::TryLoadGpuLibrary(const std::string& file, TVexoGpuKind kind, std::string& errors) {
    TFpuMask fpu = MaskFpuExceptions();
    // Restores the floating-point state on every return path. The masking starts before dlopen
    // because loading already runs the library's initializers.
    struct Restore {
        TFpuMask& m;
        ~Restore() { RestoreFpuExceptions(m); }
    } restore{fpu};

    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the exports out of the global scope, since both kinds use the same names.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto abi = reinterpret_cast<TVgAbiVersionFn>(dlsym(handle, AbiExport.c_str()));
    auto selfTest = reinterpret_cast<TVgSelfTestFn>(dlsym(handle, SelfTestExport.c_str()));
    // Optional: a library without this export can still be accepted, and its rejection text just
    // has no detail.
    auto lastError = reinterpret_cast<TVgLastErrorFn>(dlsym(handle, "vg_last_error"));
    const std::string name = std::filesystem::path(file).filename().string();
    std::string e;
    if (!abi || !selfTest) {
        e = name + ": exports missing";
    } else {
        // The version is compared before the self test runs, so only the version function is
        // called in a library with another interface.
        const int version = abi();
        if (version != RequiredAbi) {
            e = name + ": ABI " + std::to_string(version) + ", needed " + std::to_string(RequiredAbi);
        } else {
            char buf[GpuTextBufferSize];
            std::memset(buf, 0, sizeof buf);
            double gib = 0;
            // Non-zero means passed here, whereas the transform exports return zero for success.
            if (selfTest(buf, GpuTextBufferSize, &gib) != 0) {
                buf[GpuTextBufferSize - 1] = 0;
                LibHandle = handle;
                Kind = kind;
                Device = TextFromBuffer(buf);
                StatusText = "GPU: " + Device;
                return true;
            }
            e = name + ": self test failed";
            if (lastError) {
                std::memset(buf, 0, sizeof buf);
                lastError(buf, GpuTextBufferSize);
                buf[GpuTextBufferSize - 1] = 0;
                const std::string text = TextFromBuffer(buf);
                if (!text.empty()) e += " (" + text + ")";
            }
        }
    }
    // A rejected library stays loaded: unloading code that may have started threads is not safe.
    if (!errors.empty()) errors += "; ";
    // Two rejections read like "libvexo_gpu_cuda.so: exports missing; libvexo_gpu_vulkan.so: self
    // test failed".
    errors += e;
    return false;
}

void* TVexoGpuLibrary::GetProc(const char* name) const {
    // On Linux a null handle equals RTLD_DEFAULT, and dlsym would then search the whole process
    // for the name.
    if (!LibHandle) return nullptr;
    return dlsym(LibHandle, name);
}

TVexoGpuLibrary& GetGpuLibrary() {
    std::lock_guard<std::mutex> g(GpuLoadLock);
    if (GpuInstance) return *GpuInstance;
    // The instance is kept even when loading fails, so a failed search is not repeated on each
    // call.
    GpuInstance = std::make_unique<TVexoGpuLibrary>("vexo_gpu", "vg_abi_version", 1, "vg_self_test");
    if (GpuInstance->LoadGpuLibrary()) {
        // An export the library lacks is stored as null; the wrappers test for that before they
        // call.
        BoundEntryPoints.Fft2d = reinterpret_cast<TVgFft2dFn>(GpuInstance->GetProc("vg_fft2d"));
        BoundEntryPoints.FftSupported =
            reinterpret_cast<TVgFftSupportedFn>(GpuInstance->GetProc("vg_fft_supported"));
        BoundEntryPoints.LastError = reinterpret_cast<TVgLastErrorFn>(GpuInstance->GetProc("vg_last_error"));
        BoundEntryPoints.FftProject =
            reinterpret_cast<TVgFftProjectFn>(GpuInstance->GetProc("vg_fft_project"));
    }
    return *GpuInstance;
}

bool GpuAvailable() {
    if (!UseGpu) return false;
    TActiveGpu a = ActiveGpu();
    // The 2-D transform is the minimum: a loaded library without it counts as unavailable,
    // whatever its status text says.
    return a.Loaded && a.Ep.Fft2d != nullptr;
}

std::string GpuStatusText() {
    if (!UseGpu) return "CPU (GPU off in the settings)";
    return ActiveGpu().Status;
}

bool GpuFftSupported(int n) {
    if (!GpuAvailable()) return false;
    TActiveGpu a = ActiveGpu();
    if (!a.Ep.FftSupported) return false;
    TFpuMask m = MaskFpuExceptions();
    int r = a.Ep.FftSupported(n);
    RestoreFpuExceptions(m);
    return r != 0;
}

std::string GpuLastError() { return LastErrorOf(ActiveGpu().Ep); }

// Clears errorText first and fills it on each failure, so after success it is empty. The transform
// overwrites buf.
bool GpuFft2D(int nx, int ny, bool inverse, TGpuBuffer& buf, std::string& errorText) {
    errorText.clear();
    if (!GpuAvailable()) {
        errorText = GpuStatusText();
        return false;
    }
    // The signs are tested before the casts, which would turn a negative size into a huge one.
    // Casting before multiplying avoids int overflow, as with 50000 x 50000. A 16 x 4 field needs
    // 128 doubles.
    if (nx <= 0 || ny <= 0 || buf.size() != 2 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) {
        errorText = "GPU buffer does not match " + std::to_string(nx) + " x " + std::to_string(ny);
        return false;
    }
    TActiveGpu a = ActiveGpu();
    TFpuMask m = MaskFpuExceptions();
    int code = a.Ep.Fft2d(nx, ny, inverse ? 1 : 0, buf.data());
    RestoreFpuExceptions(m);
    if (code != 0) errorText = LastErrorOf(a.Ep) + " (" + std::to_string(code) + ")";
    return code == 0;
}

bool GpuProjectAvailable() { return GpuAvailable() && ActiveGpu().Ep.FftProject != nullptr; }

bool GpuFftProject(int nx, int ny, int iterations, int flags, TGpuBuffer& z, const TDoubleVector& window,
                   const TGpuBuffer& z0, const std::vector<std::uint8_t>& mask, std::string& errorText) {
    errorText.clear();
    if (!GpuAvailable()) {
        errorText = GpuStatusText();
        return false;
    }
    TActiveGpu a = ActiveGpu();
    // Tested apart from GpuAvailable, because a library can offer the plain transform without the
    // projection.
    if (!a.Ep.FftProject) {
        errorText = "vg_fft_project not in the library";
        return false;
    }
    // Non-positive sizes give n = 0, which is refused below even if all buffers are empty and
    // would match.
    const std::size_t n =
        (nx > 0 && ny > 0) ? static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) : 0;
    if (n == 0 || z.size() != 2 * n || window.size() != n || z0.size() != 2 * n || mask.size() != n) {
        errorText = "GPU buffers do not match " + std::to_string(nx) + " x " + std::to_string(ny);
        return false;
    }
    TFpuMask m = MaskFpuExceptions();
    int code = a.Ep.FftProject(nx, ny, iterations, flags, z.data(), window.data(), z0.data(), mask.data());
    RestoreFpuExceptions(m);
    if (code != 0) errorText = LastErrorOf(a.Ep) + " (" + std::to_string(code) + ")";
    return code == 0;
}

TFpuMask MaskFpuExceptions() {
    TFpuMask saved;
    // Saves the whole environment, clears the flags and masks every exception (the x86 denormal
    // mask included).
    feholdexcept(&saved);
    return saved;
}

void RestoreFpuExceptions(const TFpuMask& mask) {
    // fesetenv rather than feupdateenv: flags the library left pending must not be raised here.
    fesetenv(&mask);
}

// Invalidates references obtained from GetGpuLibrary. The entry points are cleared too, or a
// following failed search would leave those of the previous library bound.
void ResetGpuLibraryForTest(const std::string& folder) {
    {
        std::lock_guard<std::mutex> g(TestLock);
        SearchFolder = folder;
    }
    std::lock_guard<std::mutex> g(GpuLoadLock);
    GpuInstance.reset();
    BoundEntryPoints = TGpuEntryPoints{};
}

void SetGpuEntryPointsForTest(const TGpuEntryPoints* entryPoints, const std::string& device) {
    std::lock_guard<std::mutex> g(TestLock);
    TestActive = entryPoints != nullptr;
    // The table is copied, so the caller's may go out of scope while the override is active.
    TestEntryPoints = entryPoints ? *entryPoints : TGpuEntryPoints{};
    TestStatus = "GPU: " + device;
}

}  // namespace vexo
