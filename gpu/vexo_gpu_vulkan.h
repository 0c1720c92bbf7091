// C interface of the GPU compute library vexo_gpu_vulkan.
// Complex arrays are interleaved (re, im) doubles, row-major with x fastest:
// element (x, y) of an nx x ny array is the pair at index y*nx + x.
#pragma once
#include <stdint.h>

#if defined(VEXO_GPU_BUILD)
#define VG_API __attribute__((visibility("default")))
#else
#define VG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

VG_API int vg_abi_version(void);
VG_API int vg_self_test(char* desc, int len, double* device_gib);
VG_API int vg_last_error(char* buf, int len);
VG_API int vg_fft2d(int nx, int ny, int inverse, double* data);
VG_API int vg_fft_supported(int n);
VG_API int vg_fft_project(int nx, int ny, int iterations, int flags, double* z, const double* window,
                          const double* z0, const uint8_t* mask);
VG_API int vg_get_precision(void);
VG_API void vg_set_precision(int p);

#ifdef __cplusplus
}
#endif
