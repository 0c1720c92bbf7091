// Loads the GPU library by path and runs one scenario, printing key=value
// lines. The tests start it with the environment a scenario needs, since the
// library reads that environment once per process.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using AbiFn = int (*)();
using SelfTestFn = int (*)(char*, int, double*);
using LastErrorFn = int (*)(char*, int);
using Fft2dFn = int (*)(int, int, int, double*);
using PrecisionFn = int (*)();
using ProjectFn = int (*)(int, int, int, int, double*, const double*, const double*, const uint8_t*);

struct Lib {
    void* handle = nullptr;
    AbiFn abi = nullptr;
    SelfTestFn self_test = nullptr;
    LastErrorFn last_error = nullptr;
    Fft2dFn fft2d = nullptr;
    PrecisionFn get_precision = nullptr;
    ProjectFn project = nullptr;
};

// RTLD_NOW makes an unresolved symbol fail here instead of at the first call. The result is true
// only when all six entry points were found, so run can call them without further checks.
bool open_lib(const char* path, Lib& lib) {
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        std::printf("dlopen=failed %s\n", dlerror());
        return false;
    }
    lib.abi = reinterpret_cast<AbiFn>(dlsym(lib.handle, "vg_abi_version"));
    lib.self_test = reinterpret_cast<SelfTestFn>(dlsym(lib.handle, "vg_self_test"));
    lib.last_error = reinterpret_cast<LastErrorFn>(dlsym(lib.handle, "vg_last_error"));
    lib.fft2d = reinterpret_cast<Fft2dFn>(dlsym(lib.handle, "vg_fft2d"));
    lib.get_precision = reinterpret_cast<PrecisionFn>(dlsym(lib.handle, "vg_get_precision"));
    lib.project = reinterpret_cast<ProjectFn>(dlsym(lib.handle, "vg_fft_project"));
    return lib.abi && lib.self_test && lib.last_error && lib.fft2d && lib.get_precision && lib.project;
}

void print_error(const Lib& lib, const char* prefix) {
    char buf[512];
    int code = lib.last_error(buf, sizeof(buf));
    std::printf("%s_code=%d\n%s_text=%s\n", prefix, code, prefix, buf);
}

// A forward transform of a 16 x 9 test signal checked against a direct DFT.
double fft_error(const Lib& lib) {
    // The sides differ, so swapped axes would show up as an error, and they cover both a power of
    // two (16) and a power of three (9).
    const int nx = 16, ny = 9;
    std::vector<double> x(2 * nx * ny), y;
    for (int k = 0; k < nx * ny; ++k) {
        x[2 * k] = std::sin(0.3 * k) + 0.2;
        x[2 * k + 1] = std::cos(0.07 * k * k);
    }
    y = x;
    // A relative error cannot be negative, so -1 tells a failed call apart from an inaccurate
    // result.
    if (lib.fft2d(nx, ny, 0, y.data()) != 0) return -1.0;
    double err2 = 0, ref2 = 0;
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            double sr = 0, si = 0;
            for (int m = 0; m < ny; ++m)
                for (int j = 0; j < nx; ++j) {
                    // The minus sign is that of the forward transform. Column products are divided
                    // by nx and row products by ny, matching the layout with x fastest.
                    double a = -2.0 * M_PI * (double(j * c) / nx + double(m * r) / ny);
                    double vr = x[2 * (m * nx + j)], vi = x[2 * (m * nx + j) + 1];
                    sr += vr * std::cos(a) - vi * std::sin(a);
                    si += vr * std::sin(a) + vi * std::cos(a);
                }
            double dr = y[2 * (r * nx + c)] - sr, di = y[2 * (r * nx + c) + 1] - si;
            err2 += dr * dr + di * di;
            ref2 += sr * sr + si * si;
        }
    // Root of the summed squared differences over the summed squared reference, so the figure does
    // not depend on the scale of the signal.
    return std::sqrt(err2 / ref2);
}

// Returns 0 when the scenario ran to its end, 2 when the library could not be bound or the
// scenario is unknown, and 3 when unloading failed. A failed self test or transform does not
// change the code; it shows only in the printed lines.
int run(const char* path, const std::string& scenario) {
    Lib lib;
    if (!open_lib(path, lib)) {
        std::printf("bind=failed\n");
        return 2;
    }
    std::printf("abi=%d\n", lib.abi());
    if (scenario == "load") {
        // nothing else: loading and unloading alone
    } else if (scenario == "selftest" || scenario == "selftest2") {
        // selftest2 repeats the call within one process, and the keys carry the round number, such
        // as selftest1 and selftest2, so both results can be compared.
        int rounds = scenario == "selftest2" ? 2 : 1;
        for (int i = 0; i < rounds; ++i) {
            char desc[512] = "";
            // Starts at -1 so that a call which leaves the size unwritten can be recognised in the
            // output.
            double gib = -1;
            int ok = lib.self_test(desc, sizeof(desc), &gib);
            std::printf("selftest%d=%d\ndesc%d=%s\ngib%d=%g\n", i + 1, ok, i + 1, desc, i + 1, gib);
            print_error(lib, ("error" + std::to_string(i + 1)).c_str());
        }
        std::printf("precision=%d\n", lib.get_precision());
    } else if (scenario == "fft") {
        char desc[512] = "";
        int ok = lib.self_test(desc, sizeof(desc), nullptr);
        std::printf("selftest1=%d\ndesc1=%s\n", ok, desc);
        print_error(lib, "error1");
        std::printf("precision=%d\n", lib.get_precision());
        std::printf("fft_rel=%.3e\n", fft_error(lib));
        // A projection with a window of ones and half the field known: every
        // step keeps the field, so it must come back unchanged.
        const int nx = 14, ny = 10;
        std::vector<double> z(2 * nx * ny), w(nx * ny, 1.0);
        std::vector<uint8_t> mask(nx * ny);
        for (int i = 0; i < nx * ny; ++i) {
            z[2 * i] = std::cos(0.2 * i);
            z[2 * i + 1] = 0.0;
            // Marks the odd indices, 70 of the 140 elements.
            mask[i] = i % 2;
        }
        // z stays untouched as the reference, y is the array the library changes, and z0 is passed
        // as the separate starting field.
        std::vector<double> z0 = z, y = z;
        std::printf("project_rc=%d\n", lib.project(nx, ny, 3, 1, y.data(), w.data(), z0.data(), mask.data()));
        double dev = 0;
        // Takes the largest deviation over real and imaginary parts alike, so one wrong element is
        // not averaged away.
        for (size_t i = 0; i < y.size(); ++i) dev = std::max(dev, std::fabs(y[i] - z[i]));
        std::printf("project_dev=%.3e\n", dev);
    } else if (scenario == "reload") {
        // Use the library, unload it, load it again and use it again.
        for (int round = 1; round <= 2; ++round) {
            char desc[512] = "";
            int ok = lib.self_test(desc, sizeof(desc), nullptr);
            std::printf("selftest%d=%d\n", round, ok);
            print_error(lib, ("error" + std::to_string(round)).c_str());
            if (dlclose(lib.handle) != 0) {
                std::printf("dlclose=failed\n");
                return 3;
            }
            // After dlclose the old function pointers may refer to unmapped code, so they are
            // cleared before open_lib fills the struct again.
            lib = Lib{};
            // Only the first round reopens the library. The second leaves it unloaded, which is
            // why this branch returns by itself and does not reach the common dlclose below with a
            // null handle.
            if (round == 1 && !open_lib(path, lib)) {
                std::printf("bind=failed\n");
                return 2;
            }
        }
        std::printf("unloaded=1\n");
        std::fflush(stdout);
        return 0;
    } else {
        std::printf("unknown scenario\n");
        return 2;
    }
    // Flushed before unloading, so the results are already written if the process dies inside
    // dlclose.
    std::fflush(stdout);
    if (dlclose(lib.handle) != 0) {
        std::printf("dlclose=failed\n");
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vexo_gpu_probe <library> <scenario>\n");
        return 2;
    }
    int rc = run(argv[1], argv[2]);
    // Printed for failed scenarios too: the line says that the process reached its end, while the
    // exit code says how the scenario went. Its absence points to a crash.
    std::printf("done=1\n");
    std::fflush(stdout);
    return rc;
}
