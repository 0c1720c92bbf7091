// The iterated FFT projection that extrapolates fringes beyond the pupil.
#pragma once
#include <cstdint>

namespace vexo::gpu {

// Flag bits of vg_fft_project.
constexpr int kProjectRealField = 1;
constexpr int kProjectEndInverse = 2;

int run_fft_project(int nx, int ny, int iterations, int flags, double* z, const double* window,
                    const double* z0, const uint8_t* mask);

}  // namespace vexo::gpu
