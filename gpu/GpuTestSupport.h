// Test helpers: reference transforms computed straight from the DFT sum, and
// the choice of the test device.
#pragma once
#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

namespace vexo::gpu::testing {

using Cplx = std::complex<double>;

inline std::vector<Cplx> to_complex(const std::vector<double>& v) {
    std::vector<Cplx> out(v.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = Cplx(v[2 * i], v[2 * i + 1]);
    return out;
}

inline std::vector<double> to_doubles(const std::vector<Cplx>& v) {
    std::vector<double> out(2 * v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        out[2 * i] = v[i].real();
        out[2 * i + 1] = v[i].imag();
    }
    return out;
}

// Direct 1-D DFT of every line: the sum over j of x[j] exp(-+2 pi i jk/n).
inline void dft_lines(std::vector<Cplx>& a, int n, int lines, int line_stride, int elem_stride,
                      bool inverse) {
    std::vector<Cplx> w(n), line(n);
    for (int t = 0; t < n; ++t) {
        double angle = (inverse ? 2.0 : -2.0) * M_PI * t / n;
        w[t] = Cplx(std::cos(angle), std::sin(angle));
    }
    for (int l = 0; l < lines; ++l) {
        size_t base = static_cast<size_t>(l) * line_stride;
        for (int k = 0; k < n; ++k) {
            Cplx s = 0.0;
            for (int j = 0; j < n; ++j)
                s += a[base + static_cast<size_t>(j) * elem_stride] * w[(static_cast<long long>(j) * k) % n];
            line[k] = s;
        }
        for (int k = 0; k < n; ++k) a[base + static_cast<size_t>(k) * elem_stride] = line[k];
    }
}

// 2-D DFT in the library's convention: forward unscaled, inverse scaled by 1/(nx*ny).
inline std::vector<Cplx> reference_dft2d(std::vector<Cplx> a, int nx, int ny, bool inverse) {
    dft_lines(a, nx, ny, nx, 1, inverse);
    dft_lines(a, ny, nx, 1, nx, inverse);
    if (inverse)
        for (auto& v : a) v /= static_cast<double>(nx) * ny;
    return a;
}

inline double relative_error(const std::vector<Cplx>& got, const std::vector<Cplx>& want) {
    double e = 0, r = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        e += std::norm(got[i] - want[i]);
        r += std::norm(want[i]);
    }
    return r > 0 ? std::sqrt(e / r) : std::sqrt(e);
}

// A deterministic test signal, not symmetric in any way.
inline std::vector<double> test_signal(int nx, int ny, unsigned seed = 1) {
    std::vector<double> v(2 * static_cast<size_t>(nx) * ny);
    unsigned s = seed * 2654435761u + 12345u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (static_cast<double>(s >> 8) / 16777216.0) - 0.5;
    }
    return v;
}

// The software device is a CPU implementation, which the automatic choice
// never takes: tests name the device unless the caller already did.
inline void select_test_device() { setenv("VEXO_VULKAN_DEVICE", "0", 0); }

}  // namespace vexo::gpu::testing
