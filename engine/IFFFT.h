// Two-dimensional complex FFTs in place on a TComplexImage, and the iterated FFT projection
// that extrapolates fringes outside the pupil.
//
// Three engines stand behind Fft2D: FFTW 3 (loaded at run time, any size), the module's own
// radix-2 FFT (power-of-two sizes, rows then columns on worker threads) and the GPU library
// for large arrays, which a per-size decision table adopts only where it proves correct and
// faster than the CPU.
//
// Convention shared with the GPU library: along an axis of length n the forward transform is
// X[k] = sum_j x[j] exp(-2 pi i jk/n), the inverse uses the conjugate kernel; only the inverse
// is scaled, by 1/(Width*Height).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

// Real and imaginary part of equal size, indexed [row][column].
struct TComplexImage {
    TDoubleImage Re;
    TDoubleImage Im;
};

inline int ComplexWidth(const TComplexImage& z) { return z.Re.width(); }
inline int ComplexHeight(const TComplexImage& z) { return z.Re.height(); }

// Raised by Fft2D when no engine can transform the image.
class EIFFFTError : public EVexoError {
  public:
    using EVexoError::EVexoError;
};

// Complex values as interleaved (re, im) pairs, row-major with the column fastest: the pair of
// row y, column x sits at doubles 2*(y*Width + x) and 2*(y*Width + x) + 1. The GPU library's layout.
using TGpuBuffer = std::vector<double>;

// Build-time switches of the engine.
inline constexpr bool UseFftw = true;                  // use FFTW when it loads
inline constexpr const char* WisdomFile = "";          // explicit wisdom path; empty = program data folder
inline constexpr bool GpuForLargeArrays = true;        // allow the GPU route
inline constexpr std::int64_t GpuMinElements = 65536;  // smallest Width*Height offered to the GPU
inline constexpr double ProjectRatioLimit = 1.5;       // see FftProject

// ---- images -----------------------------------------------------------------------------

// Re and Im each Height rows of Width zeros.
void AllocComplexImage(TComplexImage& z, int width, int height);
// New zeroed Width x Height image; source cell (r, c) goes to Re at (r + offY, c + offX) where
// that lies inside; the rest of the source is dropped.
void EmbedInComplexImage(TComplexImage& z, const TDoubleImage& src, int width, int height, int offX,
                         int offY);
void CopyComplexImage(TComplexImage& dst, const TComplexImage& src);

// ---- transforms -------------------------------------------------------------------------

// The main entry point: TryFft2D with the default thread count; raises EIFFFTError
// "FFT of <Width> x <Height> failed" when no engine can do it. A failure inside a worker thread
// arrives as EVexoError "FFT: <message>".
void Fft2D(TComplexImage& z, bool inverse);
// Explicit thread count (below 1: DefaultFftThreads). False when no engine can do it; z is then
// unchanged. Arrays of GpuMinElements and more go through the GPU/CPU choice.
bool TryFft2D(TComplexImage& z, bool inverse, int threads);
// The CPU route alone: FFTW when usable, else the radix-2 FFT for power-of-two sizes.
bool CpuFft2D(TComplexImage& z, bool inverse, int threads);
// Loads FFTW on first use; whether it is usable.
bool FftwAvailable();

// Smallest power of two >= n (1 for n <= 1).
int NextPow2(int n);
bool IsPowerOfTwo(std::int64_t n);
// Transform length for n samples: with FFTW and n > 64 the smallest of 2^a, 3*2^a, 5*2^a, 7*2^a
// that is >= n; otherwise NextPow2(n).
int GoodFftSize(int n);
// Processors the calling thread may run on (its affinity mask), at most ParallelThreadLimit
// (the share of an evaluation running beside others; 1 inside a parallel loop), clamped to
// 1..16.
int DefaultFftThreads();

// Texts naming the engines for the protocol.
std::string CpuFftDescription();
std::string FftEngineDescription();

// ---- GPU or CPU choice ------------------------------------------------------------------

// One row of the decision table. Decision: 0 new, 1 the GPU computed it once, 2 use the GPU,
// 3 use the CPU. Ratio: GPU time / CPU time of the timing run (0 until measured).
// Projection rows use the key (-Width, Height, false).
struct TFftDecision {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    bool Inverse = false;
    std::int32_t Decision = 0;
    double Ratio = 0.0;
};

// Called by TryFft2D for large arrays; same contract.
bool GpuOrCpuFft2D(TComplexImage& z, bool inverse, int threads);

// Iterated projection: forward FFT, multiply by window, inverse FFT, optionally drop the
// imaginary part (flags bit 1), re-impose ref inside mask; flags bit 2 ends the last iteration
// after its inverse transform. mask may be smaller than z (covers its top-left corner); ref covers
// at least the part of mask that lies inside z. Decided for the GPU per size like the transforms.
void FftProject(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref, const TByteMask& mask,
                int iterations, int flags);
void CpuFftProject(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                   const TByteMask& mask, int iterations, int flags);
// The GPU form; z changes only on success.
bool GpuFftProjectImage(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                        const TByteMask& mask, int iterations, int flags);

void PackComplexImage(const TComplexImage& z, TGpuBuffer& buf);
// Into an existing z of the same size.
void UnpackComplexImage(const TGpuBuffer& buf, TComplexImage& z);

// Decision table access, each under its lock.
int FindOrAddDecision(int width, int height, bool inverse);
int GetFftDecision(int width, int height, bool inverse);
void SetFftDecision(int width, int height, bool inverse, int decision);
double GetFftRatio(int width, int height, bool inverse);
void SetFftRatio(int width, int height, bool inverse, double ratio);

// ---- test hooks -------------------------------------------------------------------------

// Makes the CPU route ignore FFTW (own radix-2 engine only) while on; GoodFftSize and the
// descriptions follow. For tests that compare the engines.
void SetOwnFftEngineOnly(bool on);
// Empties the decision table.
void ClearFftDecisions();
// Called at the start of every radix-2 worker (its share of a pass) with its index (nullptr:
// none); lets tests make workers fail.
void SetFftWorkerHook(std::function<void(int)> hook);
// Whether the cached FFTW plans of complex transforms of this size and thread count were
// measured (false when there are none): without wisdom for a size the engine plans it quickly
// by estimate and measures it later on a thread of its own.
bool FftwPlanMeasured(int width, int height, int threads);
// Waits until that thread has nothing left to measure, at most timeoutMs; whether it got there.
bool WaitForFftwMeasuring(double timeoutMs);
// Makes FFTW forget the wisdom it has (plans made before stay), as on a machine without any.
void ForgetFftwWisdom();

}  // namespace vexo
