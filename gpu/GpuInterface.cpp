// The exported C functions. Guarded functions reset the caller's last error,
// run their body and turn every exception into an error code.
#include "FftPlan.h"
#include "FftProject.h"
#include "GpuError.h"
#include "SelfTest.h"
#include "vexo_gpu_vulkan.h"

using namespace vexo::gpu;

extern "C" {

VG_API int vg_abi_version(void) { return 1; }

VG_API int vg_fft_supported(int n) { return fft_length_supported(n) ? 1 : 0; }

// Runs outside guarded, which would reset the very record being read. The code comes back even
// when buf is null and len is 0, so a caller can ask for the code alone.
VG_API int vg_last_error(char* buf, int len) {
    const LastError& e = last_error();
    copy_text_to(e.text, buf, len);
    return e.code;
}

VG_API int vg_fft2d(int nx, int ny, int inverse, double* data) {
    return guarded([&] { return run_fft2d(nx, ny, inverse, data); }, kFailWithCode);
}

VG_API int vg_fft_project(int nx, int ny, int iterations, int flags, double* z, const double* window,
                          const double* z0, const uint8_t* mask) {
    return guarded([&] { return run_fft_project(nx, ny, iterations, flags, z, window, z0, mask); },
                   kFailWithCode);
}

VG_API int vg_get_precision(void) {
    // A failure returns -1 and the cause stays in the last-error record. The self test does the
    // same with 0, while the two FFT calls return the error's own code.
    return guarded([] { return resolve_precision(get_context()); }, -1);
}

// Unguarded, so changing the precision leaves an earlier error readable.
VG_API void vg_set_precision(int p) { precision_override().exchange(p); }

VG_API int vg_self_test(char* desc, int len, double* device_gib) {
    return guarded([&] { return run_self_test(desc, len, device_gib); }, 0);
}

}  // extern "C"
