/* A stand-in for a GPU compute library, built in several variants to test how the engine
   finds, checks and rejects GPU libraries. */
#include <string.h>

#include "../../gpu/vexo_gpu_vulkan.h"

#if !defined(FAKE_NOEXPORTS)
int vg_abi_version(void) {
#if defined(FAKE_ABI2)
    return 2;
#else
    return 1;
#endif
}

int vg_self_test(char* desc, int len, double* gib) {
    (void)gib;
#if defined(FAKE_SELFTESTFAILS)
    (void)desc;
    (void)len;
    return 0;
#else
    strncpy(desc, "Fake device (double precision)", (size_t)len - 1);
    return 1;
#endif
}
#endif

int vg_last_error(char* buf, int len) {
    strncpy(buf, "no device here", (size_t)len - 1);
    return 0;
}

int vg_fft_supported(int n) { return n > 0; }

int vg_fft2d(int nx, int ny, int inverse, double* data) {
    (void)nx;
    (void)ny;
    (void)inverse;
    (void)data;
    return -1;
}
