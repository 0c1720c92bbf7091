/*
 * Checks the FFT engines, the iterated projection and the GPU/CPU choice against results obtained
 * independently: a slow long double DFT, a separable product whose transform is known, or a second
 * engine. Most tests make a seeded random image, transform a copy in place and compare it by
 * relative error, or bit for bit where the same engine must have produced both. The engine switch,
 * worker hook, FFTW wisdom, decision table and GPU entry points are process-wide, so scope objects
 * and the GpuDecision fixture put them back after use. The GPU tests install plain functions that
 * compute on the CPU and are steered and counted through the global Fake.
 */
#include "IFFFT.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "VexoCommon.h"
#include "VexoGpu.h"
#include "VexoParallel.h"

using namespace vexo;

namespace {

using cld = std::complex<long double>;

// The seed alone fixes the image, since Re is filled completely before Im from one generator.
// Equal arguments therefore give equal images, and callers vary the seed to get different ones.
// Values lie in [-1, 1).
TComplexImage RandomImage(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    TComplexImage z;
    AllocComplexImage(z, w, h);
    for (auto& v : z.Re) v = u(rng);
    for (auto& v : z.Im) v = u(rng);
    return z;
}

// 1-D DFT of n points with the kernel exp(-+2 pi i jk/n), in long double, the phase reduced
// exactly (jk mod n) so the reference is far more accurate than the engines under test.
void DirectDft1D(std::vector<cld>& x, bool inverse) {
    const std::size_t n = x.size();
    // The n distinct roots of unity are tabulated once. The sums go to a separate buffer because
    // each output still needs all the inputs.
    std::vector<cld> roots(n), out(n);
    const long double sign = inverse ? 1.0L : -1.0L;
    for (std::size_t k = 0; k < n; ++k) {
        // The product is long double before it meets k / n, so evaluating from left to right never
        // performs an integer division.
        const long double a = sign * 2.0L * 3.14159265358979323846264338327950288L * k / n;
        roots[k] = cld(std::cos(a), std::sin(a));
    }
    for (std::size_t k = 0; k < n; ++k) {
        cld s = 0;
        // Reducing the index keeps the phase exact: for n = 8, j = 3 and k = 5 the product 15
        // picks root 7, the same angle without a large argument to the cosine.
        for (std::size_t j = 0; j < n; ++j) s += x[j] * roots[(j * k) % n];
        // Each inverse pass divides by its own length, so a row pass followed by a column pass
        // yields the 1/(Width*Height) of the module's convention.
        out[k] = inverse ? s / static_cast<long double>(n) : s;
    }
    x = out;
}

// Transforms the rows, then the columns, and stays in long double until the final copy, so the
// result is rounded to double only once. The cost grows as W*H*(W+H), which limits it to small
// images.
TComplexImage DirectDft(const TComplexImage& z, bool inverse) {
    const int w = ComplexWidth(z), h = ComplexHeight(z);
    std::vector<std::vector<cld>> a(h, std::vector<cld>(w));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) a[r][c] = cld(z.Re[r][c], z.Im[r][c]);
    for (int r = 0; r < h; ++r) DirectDft1D(a[r], inverse);
    std::vector<cld> col(h);
    // Each row is a vector of its own, so a column has to be gathered into col, transformed there
    // and scattered back.
    for (int c = 0; c < w; ++c) {
        for (int r = 0; r < h; ++r) col[r] = a[r][c];
        DirectDft1D(col, inverse);
        for (int r = 0; r < h; ++r) a[r][c] = col[r];
    }
    TComplexImage out;
    AllocComplexImage(out, w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            out.Re[r][c] = static_cast<double>(a[r][c].real());
            out.Im[r][c] = static_cast<double>(a[r][c].imag());
        }
    return out;
}

// ||a - b|| / ||b|| over both parts.
double RelError(const TComplexImage& a, const TComplexImage& b) {
    // The second argument is the reference: it supplies the norm in the denominator. A NaN in
    // either image makes the result NaN, and that fails any EXPECT_LT on it.
    EXPECT_TRUE(a.Re.sameShape(b.Re));
    long double d = 0, n = 0;
    for (std::size_t i = 0; i < b.Re.size(); ++i) {
        const long double dr = a.Re.data()[i] - b.Re.data()[i], di = a.Im.data()[i] - b.Im.data()[i];
        d += dr * dr + di * di;
        // Widening one factor makes the whole product long double, so the sum does not pick up
        // double rounding from the squares.
        n += static_cast<long double>(b.Re.data()[i]) * b.Re.data()[i] +
             static_cast<long double>(b.Im.data()[i]) * b.Im.data()[i];
    }
    // An all-zero reference has no relative error; the absolute norm of the difference is returned
    // instead of a division by zero.
    return n == 0 ? static_cast<double>(std::sqrt(d)) : static_cast<double>(std::sqrt(d / n));
}

// Switches to the radix-2 engine for the lifetime of the object, also when an ASSERT leaves the
// test early. The destructor sets false rather than the earlier state, so scopes must not be
// nested: the end of the inner one would cancel the outer one too.
struct OwnEngineScope {
    explicit OwnEngineScope(bool on) { SetOwnFftEngineOnly(on); }
    ~OwnEngineScope() { SetOwnFftEngineOnly(false); }
};

// Removes the hook on every way out of the test. A hook that captures local variables by reference
// must be declared after them, so that it is gone before they are destroyed.
struct WorkerHookScope {
    explicit WorkerHookScope(std::function<void(int)> h) { SetFftWorkerHook(std::move(h)); }
    ~WorkerHookScope() { SetFftWorkerHook(nullptr); }
};

// Width comes first: {97, 31} means 97 columns and 31 rows.
struct Shape {
    int W, H;
};

// For each shape, compares both directions with the direct DFT and then checks that forward
// followed by inverse restores the input. An ASSERT in here leaves only this helper, and the scope
// object still resets the engine.
void CheckAgainstDirect(const std::vector<Shape>& shapes, bool own) {
    OwnEngineScope scope(own);
    unsigned seed = 1;
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.W) + " x " + std::to_string(s.H) + (own ? " own" : " fftw"));
        const TComplexImage in = RandomImage(s.W, s.H, seed++);
        for (bool inverse : {false, true}) {
            // The transforms work in place, so each direction starts from a new copy of the input.
            TComplexImage z = in;
            ASSERT_TRUE(TryFft2D(z, inverse, 0));
            EXPECT_LT(RelError(z, DirectDft(in, inverse)), 1e-12) << (inverse ? "inverse" : "forward");
        }
        // The round trip catches a wrong or doubly applied scale without help from the reference.
        // Its limit is tighter because no second algorithm is involved.
        TComplexImage z = in;
        Fft2D(z, false);
        Fft2D(z, true);
        EXPECT_LT(RelError(z, in), 1e-13) << "round trip";
    }
}

}  // namespace

// ---- both engines against a direct DFT -----------------------------------------------------

TEST(FftEngines, OwnRadix2MatchesDirectDft) {
    // The shapes include axes of length 1 and unequal sides, where a swap of width and height
    // would show. 128 x 128 and 256 x 64 both have 16384 elements, the size from which the worker
    // test below expects threads.
    CheckAgainstDirect({{1, 1},
                        {2, 1},
                        {1, 8},
                        {16, 1},
                        {2, 2},
                        {4, 16},
                        {32, 8},
                        {64, 64},
                        {256, 1},
                        {1, 128},
                        {128, 128},
                        {256, 64}},
                       true);
}

TEST(FftEngines, FftwMatchesDirectDft) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // Apart from 1 x 1 and 64 x 64, each shape has a side that is no power of two, among them the
    // primes 97 and 31, so the radix-2 engine could not stand in for FFTW here.
    CheckAgainstDirect({{1, 1},
                        {3, 5},
                        {7, 1},
                        {1, 9},
                        {12, 10},
                        {100, 64},
                        {97, 31},
                        {45, 60},
                        {1, 1000},
                        {126, 130},
                        {160, 128},
                        {64, 64}},
                       false);
}

// Large images against an independent truth: the transform of a product u[r]*v[c] is the
// product of the two 1-D transforms, exactly.
TEST(FftEngines, FftwMatchesSeparableTruthOnLargeImages) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // Odd and even widths and heights, each plane 2 MiB or more; the last one is written back
    // from FFTW's buffer past the cache.
    for (Shape s : {Shape{513, 520}, Shape{1025, 257}, Shape{640, 410}, Shape{1031, 1020}}) {
        SCOPED_TRACE(std::to_string(s.W) + " x " + std::to_string(s.H));
        std::mt19937 rng(static_cast<unsigned>(s.W * 7 + s.H));
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        // u runs along the rows and has H entries, v runs along the columns and has W. Two 1-D
        // transforms replace the full direct DFT: for 1031 x 1020 that is about 2.1 million terms
        // instead of about 2.2 billion.
        std::vector<cld> u(static_cast<std::size_t>(s.H)), v(static_cast<std::size_t>(s.W));
        for (auto& x : u) x = cld(d(rng), d(rng));
        for (auto& x : v) x = cld(d(rng), d(rng));
        TComplexImage in;
        AllocComplexImage(in, s.W, s.H);
        for (int r = 0; r < s.H; ++r) {
            for (int c = 0; c < s.W; ++c) {
                const cld p = u[static_cast<std::size_t>(r)] * v[static_cast<std::size_t>(c)];
                in.Re[r][c] = static_cast<double>(p.real());
                in.Im[r][c] = static_cast<double>(p.imag());
            }
        }
        for (bool inverse : {false, true}) {
            // DirectDft1D overwrites its argument, and u and v are needed again for the other
            // direction.
            std::vector<cld> uu = u, vv = v;
            DirectDft1D(uu, inverse);
            DirectDft1D(vv, inverse);
            TComplexImage truth;
            AllocComplexImage(truth, s.W, s.H);
            for (int r = 0; r < s.H; ++r) {
                for (int c = 0; c < s.W; ++c) {
                    // For the inverse, uu already carries 1/H and vv 1/W, so the product has the
                    // full 1/(W*H) and needs no further scaling.
                    const cld p = uu[static_cast<std::size_t>(r)] * vv[static_cast<std::size_t>(c)];
                    truth.Re[r][c] = static_cast<double>(p.real());
                    truth.Im[r][c] = static_cast<double>(p.imag());
                }
            }
            // The thread count is passed explicitly, so both the single-threaded and the split
            // transform run whatever number of processors the machine has.
            for (int threads : {1, 4}) {
                TComplexImage z = in;
                ASSERT_TRUE(TryFft2D(z, inverse, threads));
                EXPECT_LT(RelError(z, truth), 1e-12) << (inverse ? "inverse" : "forward") << ", " << threads;
            }
        }
    }
}

TEST(FftEngines, EnginesAgreeOnLargerPowerOfTwoSizes) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    for (Shape s : {Shape{512, 256}, Shape{64, 1024}}) {
        const TComplexImage in = RandomImage(s.W, s.H, 7);
        for (bool inverse : {false, true}) {
            // CpuFft2D is called directly: both shapes exceed GpuMinElements, and TryFft2D would
            // take them through the GPU/CPU choice.
            TComplexImage a = in, b = in;
            ASSERT_TRUE(CpuFft2D(a, inverse, 3));
            {
                // The inner block confines the switch to b, so the next round computes a with FFTW
                // again.
                OwnEngineScope own(true);
                ASSERT_TRUE(CpuFft2D(b, inverse, 3));
            }
            EXPECT_LT(RelError(b, a), 1e-13);
        }
    }
}

TEST(FftEngines, ImpulseGivesOnesAndOneByOneIsIdentity) {
    for (bool own : {true, false}) {
        OwnEngineScope scope(own);
        TComplexImage z;
        AllocComplexImage(z, 16, 8);
        // An impulse at the origin meets only the phase factor 1, so each output is exactly 1 +
        // 0i. An error in scale or in the position of the origin shows at once.
        z.Re[0][0] = 1.0;
        Fft2D(z, false);
        for (std::size_t i = 0; i < z.Re.size(); ++i) {
            EXPECT_DOUBLE_EQ(z.Re.data()[i], 1.0);
            EXPECT_DOUBLE_EQ(z.Im.data()[i], 0.0);
        }
        TComplexImage one;
        AllocComplexImage(one, 1, 1);
        one.Re[0][0] = 2.5;
        one.Im[0][0] = -1.5;
        // The same image goes through both directions in turn. With one element the kernel is 1
        // and the inverse divides by 1, so the values must survive bit for bit.
        for (bool inverse : {false, true}) {
            Fft2D(one, inverse);
            EXPECT_EQ(one.Re[0][0], 2.5);
            EXPECT_EQ(one.Im[0][0], -1.5);
        }
    }
}

// ---- failures -----------------------------------------------------------------------------

TEST(FftEngines, NonPowerOfTwoWithoutFftwRaisesWithWidthThenHeight) {
    // 64 is a power of two but 100 is not, and one such side is enough to rule out the radix-2
    // engine.
    TComplexImage z = RandomImage(100, 64, 3);
    const TComplexImage before = z;
    {
        OwnEngineScope own(true);
        EXPECT_FALSE(TryFft2D(z, false, 0));
        EXPECT_EQ(z.Re, before.Re);
        try {
            Fft2D(z, false);
            ADD_FAILURE() << "no exception";
        } catch (const EIFFFTError& e) {
            EXPECT_STREQ(e.what(), "FFT of 100 x 64 failed");
        }
    }
    // The switch is off again here, and z still holds the original values because the refused
    // calls did not touch it.
    if (FftwAvailable()) {
        EXPECT_NO_THROW(Fft2D(z, false));
    }
}

TEST(FftEngines, MalformedImagesAreRefusedUnchanged) {
    TComplexImage empty;
    // A default-constructed image has width and height 0; it is refused by the return value here
    // and by an exception from Fft2D.
    EXPECT_FALSE(TryFft2D(empty, false, 0));
    try {
        Fft2D(empty, true);
        ADD_FAILURE() << "no exception";
    } catch (const EIFFFTError& e) {
        EXPECT_STREQ(e.what(), "FFT of 0 x 0 failed");
    }
    // Same row count, different row length: must not be read past its end.
    TComplexImage z;
    // Re has 8 columns and 4 rows of ones, Im only 4 columns. A transform that took its size from
    // Re alone would run past the rows of Im.
    AllocDoubleImage(z.Re, 8, 4, 1.0);
    AllocDoubleImage(z.Im, 4, 4, 0.0);
    EXPECT_FALSE(TryFft2D(z, false, 0));
    EXPECT_FALSE(CpuFft2D(z, false, 0));
    EXPECT_THROW(Fft2D(z, false), EIFFFTError);
    // Different row counts.
    AllocDoubleImage(z.Im, 8, 2, 0.0);
    EXPECT_FALSE(TryFft2D(z, false, 0));
    // Re was filled once, before all the refused calls, so a single check at the end covers every
    // one of them.
    for (double v : z.Re) EXPECT_EQ(v, 1.0);
}

// ---- worker threads -----------------------------------------------------------------------

TEST(FftWorkers, ThreadsOnlyFromSixteenThousandElements) {
    // Only radix-2 workers call the hook, so with FFTW the counter would stay at zero and prove
    // nothing.
    OwnEngineScope own(true);
    // Workers call the hook concurrently, so the counter has to be atomic. It is declared before
    // the hook scope and therefore outlives the lambda that refers to it.
    std::atomic<int> calls{0};
    WorkerHookScope hook([&](int) { ++calls; });
    TComplexImage small = RandomImage(128, 64, 1);  // 8192 elements
    Fft2D(small, false);
    EXPECT_EQ(calls.load(), 0);
    TComplexImage big = RandomImage(128, 128, 2);  // 16384 elements
    const TComplexImage in = big;
    Fft2D(big, false);
    const int t = DefaultFftThreads();
    // Each worker calls the hook once per pass: with 4 threads there are 4 shares of rows and 4 of
    // columns, 8 calls. With a single thread no worker starts and the count stays 0.
    EXPECT_EQ(calls.load(), t > 1 ? 2 * t : 0);  // one pass of rows, one of columns
    TComplexImage ref = in;
    ASSERT_TRUE(TryFft2D(ref, false, 1));
    EXPECT_EQ(big.Re, ref.Re);  // the split over threads changes nothing in the numbers
    EXPECT_EQ(big.Im, ref.Im);
}

TEST(FftWorkers, FirstFailingWorkerInIndexOrderIsReraised) {
    OwnEngineScope own(true);
    // Not derived from std::exception, so it has no message to pass on and the worker code must
    // fall back to its general text.
    struct NotAnException {};
    struct Case {
        std::function<void(int)> hook;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Worker 3 fails first in time, worker 1 later: the lower index wins.
        {[](int i) {
             if (i == 1) {
                 // The delay makes worker 3 fail first in time. Taking the first error to arrive
                 // would report the wrong row.
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 throw std::runtime_error("row one broke");
             }
             if (i == 3) throw std::runtime_error("row three broke");
         },
         "FFT: row one broke"},
        {[](int i) {
             if (i == 2) throw NotAnException{};
         },
         "FFT: error in an FFT thread"},
        {[](int i) {
             if (i == 0) throw EIFFFTError("inner");
         },
         "FFT: inner"},
    };
    for (const auto& c : cases) {
        WorkerHookScope hook(c.hook);
        TComplexImage z = RandomImage(128, 128, 5);
        try {
            // Four threads are requested explicitly so that worker indices 0 to 3 do not depend on
            // the machine, and 128 x 128 is large enough to be split.
            TryFft2D(z, false, 4);
            ADD_FAILURE() << "no exception";
        } catch (const EIFFFTError&) {
            // EIFFFTError derives from EVexoError, so this handler has to come first; in the other
            // order the base handler would accept both and the distinction would go untested.
            ADD_FAILURE() << "a worker failure is raised as the base class";
        } catch (const EVexoError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(FftWorkers, ConcurrentCallersShareThePlanCacheSafely) {
    // Callers on several threads plan and execute at once (first use of these sizes included).
    const std::vector<Shape> shapes = {{48, 40}, {40, 48}, {48, 40}, {128, 130}, {128, 130}, {24, 96}};
    std::vector<TComplexImage> in, want, got;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        in.push_back(RandomImage(shapes[i].W, shapes[i].H, 40 + i));
    for (const auto& z : in) want.push_back(DirectDft(z, false));
    // got has its full size before the first thread starts and is not resized afterwards; each
    // thread works only on its own element.
    got = in;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            // Failures are only counted in the threads and judged after the join, on the test's
            // own thread.
            if (!TryFft2D(got[i], false, 2)) ++failures;
        });
    for (auto& t : threads) t.join();
    // Every shape in the list has a side that is no power of two, so without FFTW all of the calls
    // must fail.
    EXPECT_EQ(failures.load(), FftwAvailable() ? 0 : static_cast<int>(got.size()));
    if (!FftwAvailable()) return;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(RelError(got[i], want[i]), 1e-12) << i;
}

// ---- sizes and texts ----------------------------------------------------------------------

TEST(FftWorkers, DefaultThreadsFollowTheAffinityMask) {
    cpu_set_t saved;
    // Process id 0 stands for the calling thread. Its mask is saved because the loop below narrows
    // it.
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) cpus.push_back(c);
    EXPECT_EQ(DefaultFftThreads(), std::min(static_cast<int>(cpus.size()), 16));
    for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
        // A machine with a single processor cannot be narrowed to two, so that round is left out.
        if (cpus.size() < k) continue;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &few);
        ASSERT_EQ(sched_setaffinity(0, sizeof(few), &few), 0);
        // This must stay an EXPECT: an ASSERT would leave the test before the mask is restored,
        // and later tests would run on the narrowed set.
        EXPECT_EQ(DefaultFftThreads(), static_cast<int>(k));
        ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    }
    {
        // The limit holds while share lives. The result is the smaller of the two bounds, so on
        // one processor it is still 1.
        TParallelLimit share(2);
        EXPECT_EQ(DefaultFftThreads(), std::min(2, static_cast<int>(cpus.size())));
    }
}

TEST(FftWorkers, SizeWithoutWisdomIsEstimatedFirstAndMeasuredLater) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // Wisdom left by an earlier test or read from disk would let the first plan count as measured,
    // so it has to go before the size is first used.
    ForgetFftwWisdom();
    const TComplexImage in = RandomImage(43, 29, 17);  // a size no other test plans
    TComplexImage first = in;
    ASSERT_TRUE(TryFft2D(first, false, 1));
    EXPECT_FALSE(FftwPlanMeasured(43, 29, 1));
    // Measuring runs on a thread of its own, so the test has to wait for it, here at most one
    // minute, before it asks about the plan again.
    ASSERT_TRUE(WaitForFftwMeasuring(60000));
    EXPECT_TRUE(FftwPlanMeasured(43, 29, 1));
    TComplexImage second = in;
    ASSERT_TRUE(TryFft2D(second, false, 1));
    EXPECT_LT(RelError(second, first), 1e-13);  // another plan, the same numbers to rounding
    const std::string path = ProgramDataDir() + "fftw-wisdom.txt";
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(FftSizes, NextPow2AndIsPowerOfTwo) {
    // Anything below 1 gives 1, a power of two maps to itself, and 2^30 is the largest power of
    // two an int can hold.
    const std::vector<std::pair<int, int>> p2 = {{-5, 1}, {0, 1},   {1, 1},    {2, 2},
                                                 {3, 4},  {64, 64}, {65, 128}, {1 << 30, 1 << 30}};
    for (auto [n, e] : p2) EXPECT_EQ(NextPow2(n), e) << n;
    // The next power would be 2^31, which overflows int, so the call raises instead of returning a
    // negative length.
    EXPECT_THROW(NextPow2((1 << 30) + 1), EIFFFTError);
    for (std::int64_t n : {1, 2, 1024}) EXPECT_TRUE(IsPowerOfTwo(n));
    // Zero needs its own check: the usual bit test n & (n - 1) gives 0 for it as well as for
    // powers of two.
    for (std::int64_t n : {0, -2, 3, 1023}) EXPECT_FALSE(IsPowerOfTwo(n));
    const int t = DefaultFftThreads();
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 16);
}

TEST(FftSizes, GoodFftSize) {
    {
        // Without FFTW the factors 3, 5 and 7 are of no use, so 65 goes up to 128 although 80
        // would be shorter.
        OwnEngineScope own(true);
        for (auto [n, e] : std::vector<std::pair<int, int>>{{65, 128}, {64, 64}, {97, 128}, {1, 1}})
            EXPECT_EQ(GoodFftSize(n), e) << n;
    }
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // 80 is 5*16, 112 is 7*16 and 160 is 5*32. 40 gives 64 although it equals 5*8, because lengths
    // up to 64 use NextPow2; 144 is not chosen for 129 because 9 is no allowed factor.
    for (auto [n, e] :
         std::vector<std::pair<int, int>>{{65, 80}, {64, 64}, {97, 112}, {129, 160}, {40, 64}, {0, 1}})
        EXPECT_EQ(GoodFftSize(n), e) << n;
    // Independent truth: the smallest 2^a, 3*2^a, 5*2^a or 7*2^a >= n.
    for (int n = 65; n <= 5000; ++n) {
        // For each factor the first multiple that reaches n is a candidate: n = 97 gives 128, 192,
        // 160 and 112, so 112 wins. The bound 2^29 on v keeps the doubling from overflowing.
        int best = 1 << 30;
        for (int f : {1, 3, 5, 7})
            for (int v = f; v < (1 << 29); v *= 2)
                if (v >= n) {
                    best = std::min(best, v);
                    break;
                }
        ASSERT_EQ(GoodFftSize(n), best) << n;
    }
}

TEST(FftTexts, EngineDescriptions) {
    {
        OwnEngineScope own(true);
        EXPECT_EQ(CpuFftDescription(), "own radix-2 FFT");
        EXPECT_EQ(FftEngineDescription(), "own radix-2 FFT");
    }
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(CpuFftDescription().rfind("FFTW 3 (libfftw3.so.3)", 0), 0u);
    EXPECT_EQ(FftEngineDescription(), CpuFftDescription());  // no GPU library here
    // Setting the transform entry and a device name is enough for the description to mention the
    // GPU. The entry is removed again below so that later tests do not find it.
    TGpuEntryPoints ep;
    ep.Fft2d = [](int, int, int, double*) { return 0; };
    SetGpuEntryPointsForTest(&ep, "Fake device (double)");
    EXPECT_EQ(FftEngineDescription(), "GPU: Fake device (double) (large arrays), " + CpuFftDescription());
    SetGpuEntryPointsForTest(nullptr);
}

TEST(FftTexts, WisdomIsWrittenToTheDataFolder) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    const std::string path = ProgramDataDir() + "fftw-wisdom.txt";
    TComplexImage z = RandomImage(37, 23, 9);  // a size no other test plans
    Fft2D(z, false);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}

// ---- images -------------------------------------------------------------------------------

TEST(FftImages, EmbedClipsAtEveryEdge) {
    TDoubleImage src;
    AllocDoubleImage(src, 3, 2, 0.0);
    // The cells become 1, 2, 3 and 11, 12, 13. None is zero, so a lost cell cannot be mistaken for
    // background.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) src[r][c] = 10 * r + c + 1;
    struct Case {
        int offX, offY;
    };
    // Offsets (2, 3) cut at the right and bottom and leave only 1 and 2; (-1, -1) cuts at the top
    // and left and leaves 12 and 13. (-5, 0) and (0, 4) push the source out completely, so the
    // result must be all zeros.
    for (Case k : {Case{0, 0}, Case{2, 3}, Case{-1, -1}, Case{3, 1}, Case{-5, 0}, Case{0, 4}}) {
        TComplexImage z;
        EmbedInComplexImage(z, src, 4, 4, k.offX, k.offY);
        ASSERT_TRUE(z.Re.sameShape(4, 4));
        ASSERT_TRUE(z.Im.sameShape(4, 4));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // The expectation works backwards from the target cell to the source cell, so it
                // does not repeat any clipping of loop bounds.
                const int sr = r - k.offY, sc = c - k.offX;
                const double want = (sr >= 0 && sr < 2 && sc >= 0 && sc < 3) ? src[sr][sc] : 0.0;
                EXPECT_EQ(z.Re[r][c], want) << k.offX << "," << k.offY << " at " << r << "," << c;
                EXPECT_EQ(z.Im[r][c], 0.0);
            }
    }
    TComplexImage z;
    // A negative width yields an empty image, not an exception or a huge allocation.
    EmbedInComplexImage(z, src, -3, 2, 0, 0);
    EXPECT_EQ(z.Re.size(), 0u);
}

// ---- projection ---------------------------------------------------------------------------

namespace {

// The projection written out with the direct DFT.
void DirectProject(TComplexImage& z, const TDoubleImage& win, const TComplexImage& ref, const TByteMask& mask,
                   int iterations, int flags) {
    // The mask may extend beyond the image; only the common top-left part is used, and ref is read
    // only there.
    const int mh = std::min(mask.height(), ComplexHeight(z)), mw = std::min(mask.width(), ComplexWidth(z));
    for (int i = 1; i <= iterations; ++i) {
        z = DirectDft(z, false);
        // Window and spectrum share one flat index, so the window must have the size of z, with
        // zero frequency at element 0.
        for (std::size_t k = 0; k < z.Re.size(); ++k) {
            z.Re.data()[k] *= win.data()[k];
            z.Im.data()[k] *= win.data()[k];
        }
        z = DirectDft(z, true);
        // Flags bit 2 leaves the last iteration here, so its result keeps its imaginary part and
        // is not overwritten by ref, even if bit 1 is set as well.
        if (i == iterations && (flags & 2)) break;
        // Dropping the imaginary part has to come before ref is imposed; in the other order the
        // imaginary part of ref inside the mask would be lost.
        if (flags & 1)
            for (auto& v : z.Im) v = 0;
        for (int r = 0; r < mh; ++r)
            for (int c = 0; c < mw; ++c)
                if (mask[r][c]) {
                    z.Re[r][c] = ref.Re[r][c];
                    z.Im[r][c] = ref.Im[r][c];
                }
    }
}

// Z and Window have the full transform size, Ref and Mask the crop size. FftProject places the
// crop at the top-left corner of Z.
struct ProjectInput {
    TComplexImage Z, Ref;
    TDoubleImage Window;
    TByteMask Mask;
};

// Z-sized window, a crop-sized disc mask in the top-left corner and a crop-sized reference.
ProjectInput MakeProjectInput(int w, int h, int cropW, int cropH, unsigned seed) {
    ProjectInput p;
    p.Z = RandomImage(w, h, seed);
    p.Ref = RandomImage(cropW, cropH, seed + 100);
    AllocDoubleImage(p.Window, w, h, 0.0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Distances wrap around: with h = 16, row 13 counts as frequency 3, just as row 3
            // does. The Gaussian is thus centred on element (0, 0) and equal to its mirror image,
            // which some tests then spoil on purpose.
            const int fr = std::min(r, h - r), fc = std::min(c, w - c);
            p.Window[r][c] = std::exp(-(fr * fr + fc * fc) / 20.0);
        }
    p.Mask.assign(cropW, cropH, 0);
    for (int r = 0; r < cropH; ++r)
        for (int c = 0; c < cropW; ++c) {
            // The centre lies between pixels for even sizes. With cropW = 10 the squared radius is
            // 20: in the centre row, column 0 is 4.5 away (20.25) and stays out, column 1 is 3.5
            // away (12.25) and is in.
            const double dx = c - (cropW - 1) / 2.0, dy = r - (cropH - 1) / 2.0;
            p.Mask[r][c] = dx * dx + dy * dy <= (cropW * cropW) / 5.0 ? 1 : 0;
        }
    return p;
}

}  // namespace

TEST(FftProjection, MatchesDirectImplementation) {
    struct Case {
        int w, h, cropW, cropH;
        bool own;
    };
    for (Case k : {Case{16, 16, 10, 7, true}, Case{32, 8, 8, 8, true}, Case{12, 10, 7, 9, false},
                   Case{15, 16, 16, 16, false}}) {
        // Only the FFTW cases are passed over, so the power-of-two cases still run on a machine
        // without it.
        if (!k.own && !FftwAvailable()) continue;
        OwnEngineScope own(k.own);
        for (int flags : {0, 1, 2, 3})
            for (int iterations : {1, 3}) {
                SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " flags " +
                             std::to_string(flags) + " it " + std::to_string(iterations));
                ProjectInput p = MakeProjectInput(k.w, k.h, k.cropW, k.cropH, 11);
                // A mask wider than the image is clipped; the reference then only has to cover
                // the clipped part.
                if (k.cropW > k.w) {
                    // In the 15 x 16 case the crop is 16 wide. The reference is cut to 15 columns
                    // while the mask keeps 16, so reading ref by the mask's width would go too
                    // far.
                    TComplexImage r;
                    AllocComplexImage(r, k.w, k.cropH);
                    for (int y = 0; y < k.cropH; ++y)
                        for (int x = 0; x < k.w; ++x) {
                            r.Re[y][x] = p.Ref.Re[y][x];
                            r.Im[y][x] = p.Ref.Im[y][x];
                        }
                    p.Ref = r;
                }
                TComplexImage want = p.Z;
                DirectProject(want, p.Window, p.Ref, p.Mask, iterations, flags);
                TComplexImage got = p.Z;
                FftProject(got, p.Window, p.Ref, p.Mask, iterations, flags);
                EXPECT_LT(RelError(got, want), 1e-12);
                // The last pixel is outside the disc in all four cases. For 15 x 16 it lies within
                // the crop, but 6.5^2 + 7.5^2 = 98.5 exceeds 256/5 = 51.2. With flags bit 2 the
                // last iteration ends before the imaginary part is dropped, so the check does not
                // apply.
                if ((flags & 1) != 0 && (flags & 2) == 0) {
                    // Real field: only the reference brings imaginary parts back, inside the mask.
                    EXPECT_EQ(got.Im[k.h - 1][k.w - 1], 0.0);
                }
            }
    }
}

TEST(FftProjection, RealFieldMatchesDirectImplementation) {
    // Real field and reference with flags bit 1: FFTW runs it with real-to-complex transforms.
    // The window is not symmetric, so its mirror image matters; odd and even sizes.
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    for (auto [w, h] : {std::pair{16, 12}, std::pair{15, 13}}) {
        for (int flags : {1, 3})
            for (int iterations : {1, 4}) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " flags " + std::to_string(flags) +
                             " it " + std::to_string(iterations));
                ProjectInput p = MakeProjectInput(w, h, 9, 8, 21);
                // Both imaginary parts have to be zero: a complex Z or Ref would make the field
                // complex and rule out real-to-complex transforms.
                for (auto& v : p.Z.Im) v = 0;
                for (auto& v : p.Ref.Im) v = 0;
                // The factor stays between 0.5 and 1.5 and differs between a frequency and its
                // mirror image. The inverse transform of the real field then has an imaginary
                // part, which flags 1 discards but flags 3 keeps after the last iteration, so
                // there the answer is complex.
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c) p.Window[r][c] *= 1.0 + 0.5 * std::sin(0.7 * c + 0.3 * r * r);
                TComplexImage want = p.Z;
                DirectProject(want, p.Window, p.Ref, p.Mask, iterations, flags);
                TComplexImage got = p.Z;
                FftProject(got, p.Window, p.Ref, p.Mask, iterations, flags);
                EXPECT_LT(RelError(got, want), 1e-12);
            }
    }
}

TEST(FftProjection, FftwAgreesWithTheRadix2EngineOnALargeField) {
    // 128 x 128: worker threads in every pass; a real field, a complex field under a window
    // equal to its mirror image (Re and Im projected on their own) and under one that is not.
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    for (auto [flags, mirrored] : {std::pair{1, true}, std::pair{2, true}, std::pair{2, false}}) {
        SCOPED_TRACE("flags " + std::to_string(flags) + (mirrored ? "" : ", lopsided window"));
        ProjectInput p = MakeProjectInput(128, 128, 90, 80, 31);
        if (flags == 1) {
            for (auto& v : p.Z.Im) v = 0;
            for (auto& v : p.Ref.Im) v = 0;
        }
        // One element is enough: the mirror image of (3, 5) is (125, 123), which keeps
        // exp(-34/20), about 0.18, so the parts Re and Im may no longer be projected separately.
        if (!mirrored) p.Window[3][5] = 0.25;
        TComplexImage want = p.Z;
        {
            // The direct DFT would be slow at this size and over six iterations, so the radix-2
            // engine gives the reference. The block ends before FFTW computes got.
            OwnEngineScope own(true);
            FftProject(want, p.Window, p.Ref, p.Mask, 6, flags);
        }
        TComplexImage got = p.Z;
        FftProject(got, p.Window, p.Ref, p.Mask, 6, flags);
        EXPECT_LT(RelError(got, want), 1e-12);
    }
}

TEST(FftProjection, ZeroIterationsAndBadArguments) {
    ProjectInput p = MakeProjectInput(16, 16, 8, 8, 3);
    TComplexImage z = p.Z;
    // No iteration means no change at all: even flags bit 1, which drops the imaginary part, must
    // have no effect.
    FftProject(z, p.Window, p.Ref, p.Mask, 0, 1);
    EXPECT_EQ(z.Re, p.Z.Re);
    EXPECT_EQ(z.Im, p.Z.Im);

    TComplexImage empty;
    try {
        FftProject(empty, p.Window, p.Ref, p.Mask, 1, 1);
        ADD_FAILURE() << "no exception";
    } catch (const EIFFFTError& e) {
        EXPECT_STREQ(e.what(), "FFT of 0 x 0 failed");
    }

    TDoubleImage smallWindow;
    // The window is 8 wide and 16 high for a 16 x 16 image. Multiplying by flat index would run
    // past its end, so the size has to be checked first.
    AllocDoubleImage(smallWindow, 8, 16, 1.0);
    EXPECT_THROW(FftProject(z, smallWindow, p.Ref, p.Mask, 1, 1), EIFFFTError);
    TComplexImage smallRef;
    AllocComplexImage(smallRef, 8, 7);  // mask has 8 rows
    EXPECT_THROW(FftProject(z, p.Window, smallRef, p.Mask, 1, 1), EIFFFTError);
    EXPECT_EQ(z.Re, p.Z.Re);  // refused before anything changed
}

// ---- GPU or CPU choice, with a fake GPU library -----------------------------------------------

namespace {

// The entry points take no context argument, so their switches and counters live in one global
// object, which SetUp resets before each test.
struct FakeGpuState {
    int FftCalls = 0;
    int ProjectCalls = 0;
    int LastProjectIterations = 0;
    bool FailFft = false;
    bool FailProject = false;
    double FftScale = 1.0;  // != 1: plausible but wrong numbers
    double ProjectScale = 1.0;
    int FftSleepMs = 0;
    int ProjectSleepMs = 0;
    TGpuBuffer ForwardAnswer;  // when it fits, a forward call just copies it in (a very fast GPU)
};
FakeGpuState Fake;

// Pair i of the buffer belongs to flat element i: with nx = 4, row 1 and column 2 is i = 6,
// doubles 12 and 13. d must hold 2*nx*ny doubles.
TComplexImage FromBuffer(const double* d, int nx, int ny) {
    TComplexImage z;
    AllocComplexImage(z, nx, ny);
    for (std::size_t i = 0; i < z.Re.size(); ++i) {
        z.Re.data()[i] = d[2 * i];
        z.Im.data()[i] = d[2 * i + 1];
    }
    return z;
}

void ToBuffer(const TComplexImage& z, double* d, double scale) {
    for (std::size_t i = 0; i < z.Re.size(); ++i) {
        d[2 * i] = z.Re.data()[i] * scale;
        d[2 * i + 1] = z.Im.data()[i] * scale;
    }
}

int FakeFft2d(int nx, int ny, int inverse, double* data) {
    // Counted before the failure switch is looked at, so a refused call also shows up in the
    // tests' counts.
    ++Fake.FftCalls;
    if (Fake.FailFft) return -7;
    if (Fake.FftSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Fake.FftSleepMs));
    const std::size_t n = static_cast<std::size_t>(nx) * ny;
    // The prepared answer is recognised by its length alone, so a test that sets it must use one
    // size and the input it was computed from. Inverse calls still compute.
    if (!inverse && Fake.ForwardAnswer.size() == 2 * n) {
        for (std::size_t i = 0; i < 2 * n; ++i) data[i] = Fake.ForwardAnswer[i] * Fake.FftScale;
        return 0;
    }
    TComplexImage z = FromBuffer(data, nx, ny);
    // CpuFft2D, not TryFft2D: the latter would take a large array back into the GPU choice and
    // from there into this function.
    if (!CpuFft2D(z, inverse != 0, 0)) return -8;
    ToBuffer(z, data, Fake.FftScale);
    return 0;
}

int FakeSupported(int n) {
    // Zero is divisible by any factor, so without this exit the loop below would never end.
    if (n <= 0) return 0;
    // Divides out 2, 3, 5 and 7; a length is accepted when nothing is left. 320 ends at 1, while
    // 11 stays 11 and is refused.
    for (int p : {2, 3, 5, 7})
        while (n % p == 0) n /= p;
    return n == 1;
}

int FakeLastError(char* buf, int len) {
    std::snprintf(buf, static_cast<std::size_t>(len), "fake failure");
    return -7;
}

// The library's projection: z0 imposed inside the mask.
int FakeProject(int nx, int ny, int iterations, int flags, double* z, const double* window, const double* z0,
                const std::uint8_t* mask) {
    ++Fake.ProjectCalls;
    Fake.LastProjectIterations = iterations;
    if (Fake.FailProject) return -9;
    if (Fake.ProjectSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Fake.ProjectSleepMs));
    TComplexImage img = FromBuffer(z, nx, ny);
    // Unlike FftProject, this interface has no crop: window, z0 and mask all cover nx*ny elements,
    // so the caller must have extended a smaller reference and mask before the call.
    const TComplexImage ref = FromBuffer(z0, nx, ny);
    const std::size_t n = img.Re.size();
    for (int i = 1; i <= iterations; ++i) {
        if (!CpuFft2D(img, false, 0)) return -8;
        for (std::size_t k = 0; k < n; ++k) {
            img.Re.data()[k] *= window[k];
            img.Im.data()[k] *= window[k];
        }
        if (!CpuFft2D(img, true, 0)) return -8;
        // Flags and order of steps follow the CPU projection; a difference here would look like a
        // faulty GPU to the comparison under test.
        if (i == iterations && (flags & 2)) break;
        for (std::size_t k = 0; k < n; ++k) {
            if (flags & 1) img.Im.data()[k] = 0;
            if (mask[k]) {
                img.Re.data()[k] = ref.Re.data()[k];
                img.Im.data()[k] = ref.Im.data()[k];
            }
        }
    }
    ToBuffer(img, z, Fake.ProjectScale);
    return 0;
}

// Gives each test an empty decision table and a fake GPU with default switches, and removes both
// afterwards. Tests then set a row's decision directly or let calls move it from 0 by way of 1 to
// 2 or 3.
class GpuDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        Fake = FakeGpuState{};
        ClearFftDecisions();
        InstallFake();
        // Makes the decisions appear as text on standard output, where several tests capture and
        // compare it.
        setenv("VEXO_GPU_TRACE", "1", 1);
    }
    void TearDown() override {
        SetGpuEntryPointsForTest(nullptr);
        SetOwnFftEngineOnly(false);
        ClearFftDecisions();
        unsetenv("VEXO_GPU_TRACE");
    }
    void InstallFake() {
        TGpuEntryPoints ep;
        ep.Fft2d = FakeFft2d;
        ep.FftSupported = FakeSupported;
        ep.LastError = FakeLastError;
        ep.FftProject = FakeProject;
        SetGpuEntryPointsForTest(&ep, "Fake");
    }
    // CpuFft2D bypasses the decision table, so computing an expected result does not advance the
    // state under test.
    static TComplexImage CpuResult(const TComplexImage& in, bool inverse) {
        TComplexImage z = in;
        EXPECT_TRUE(CpuFft2D(z, inverse, 0));
        return z;
    }
    // The expected projection, computed with no GPU in sight (its transforms would otherwise
    // take part in the decisions under test).
    TComplexImage CpuProject(const ProjectInput& p, int iterations, int flags) {
        SetGpuEntryPointsForTest(nullptr);
        TComplexImage z = p.Z;
        CpuFftProject(z, p.Window, p.Ref, p.Mask, iterations, flags);
        // Only the entry points are put back. The switches and counters in Fake and the rows of
        // the table carry over, so this may be called in the middle of a test.
        InstallFake();
        return z;
    }
};

}  // namespace

TEST_F(GpuDecision, SmallOrUnsupportedArraysNeverReachTheGpu) {
    {
        OwnEngineScope own(true);                    // the CPU cannot do 255 x 257 either: the call fails
        TComplexImage z = RandomImage(255, 257, 1);  // 65535 elements
        EXPECT_FALSE(TryFft2D(z, false, 0));
    }
    EXPECT_EQ(Fake.FftCalls, 0);
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    // 11 * 8192 = 90112 elements is above the limit, so here it is the width alone that keeps the
    // array off the GPU.
    TComplexImage z = RandomImage(11, 8192, 1);  // width 11 not accepted by the GPU library
    TComplexImage want = z;
    ASSERT_TRUE(CpuFft2D(want, false, 1));
    ASSERT_TRUE(TryFft2D(z, false, 1));  // one thread: FFTW plans this size quickly
    EXPECT_EQ(z.Re, want.Re);
    EXPECT_EQ(Fake.FftCalls, 0);
    // The call adds the row itself if it is missing. Index 0 therefore means that the table was
    // empty until now.
    EXPECT_EQ(FindOrAddDecision(3, 3, false), 0) << "no table row was made";
}

TEST_F(GpuDecision, ForwardAndInverseEndOnTheirOwnEngines) {
    const TComplexImage in = RandomImage(256, 256, 10);
    SetFftDecision(256, 256, false, 2);
    SetFftDecision(256, 256, true, 3);
    struct Case {
        bool inverse;
        int gpuCalls;
    };
    // The forward case comes again after the inverse one, to show that a call in one direction
    // leaves the other direction's row alone.
    for (Case c : {Case{false, 1}, Case{true, 0}, Case{false, 1}}) {
        const int before = Fake.FftCalls;
        TComplexImage z = in;
        ASSERT_TRUE(TryFft2D(z, c.inverse, 0));
        EXPECT_LT(RelError(z, CpuResult(in, c.inverse)), 1e-14) << c.inverse;
        EXPECT_EQ(Fake.FftCalls - before, c.gpuCalls) << c.inverse;
    }
    EXPECT_EQ(GetFftDecision(256, 256, false), 2);
    EXPECT_EQ(GetFftDecision(256, 256, true), 3);
}

TEST_F(GpuDecision, FailingGpuHandsTheSizeToTheCpuAtTheFirstCall) {
    Fake.FailFft = true;
    const TComplexImage in = RandomImage(256, 256, 2);  // exactly GpuMinElements
    const TComplexImage want = CpuResult(in, false);
    for (int call = 0; call < 3; ++call) {
        TComplexImage z = in;
        ASSERT_TRUE(TryFft2D(z, false, 0));
        // Exact equality is right here, since the same CPU engine computed both; a trace of GPU
        // output would differ.
        EXPECT_EQ(z.Re, want.Re);
        EXPECT_EQ(GetFftDecision(256, 256, false), 3);
    }
    // Only the first call tried the GPU. Once the row says 3, the following calls go straight to
    // the CPU.
    EXPECT_EQ(Fake.FftCalls, 1);
}

TEST_F(GpuDecision, FasterGpuIsAdoptedAfterTimingAndDroppedOnFailure) {
    OwnEngineScope own(true);  // a slow CPU (one thread) against a GPU that copies its answer
    const TComplexImage in = RandomImage(512, 512, 3);
    TComplexImage want = in;
    ASSERT_TRUE(CpuFft2D(want, false, 1));
    // With the answer prepared, the fake only copies memory, which makes it reliably faster than a
    // single-threaded 512 x 512 transform.
    PackComplexImage(want, Fake.ForwardAnswer);

    TComplexImage z = in;
    ASSERT_TRUE(TryFft2D(z, false, 1));  // probe
    EXPECT_EQ(Fake.FftCalls, 1);
    EXPECT_EQ(GetFftDecision(512, 512, false), 1);
    EXPECT_EQ(z.Re, want.Re);

    testing::internal::CaptureStdout();
    // Assigning within the argument resets z to the input, since the previous call overwrote it.
    ASSERT_TRUE(TryFft2D(z = in, false, 1));  // timing
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.rfind("IFFFT 512 x 512: GPU ", 0), 0u) << trace;
    EXPECT_NE(trace.find(" ms -> GPU\n"), std::string::npos) << trace;
    EXPECT_EQ(GetFftDecision(512, 512, false), 2);
    EXPECT_GT(GetFftRatio(512, 512, false), 0.0);
    EXPECT_LT(GetFftRatio(512, 512, false), 1.0);
    EXPECT_EQ(z.Re, want.Re);

    ASSERT_TRUE(TryFft2D(z = in, false, 1));  // GPU only
    // Probe, timing and plain GPU call use the GPU exactly once each, which gives three.
    EXPECT_EQ(Fake.FftCalls, 3);
    EXPECT_LT(RelError(z, want), 1e-15);
    EXPECT_EQ(GetFftDecision(512, 512, true), 0);  // the inverse has a row of its own

    Fake.FailFft = true;
    ASSERT_TRUE(TryFft2D(z = in, false, 1));  // GPU fails: the CPU computes it
    EXPECT_EQ(z.Re, want.Re);
    EXPECT_EQ(GetFftDecision(512, 512, false), 3);
    ASSERT_TRUE(TryFft2D(z = in, false, 1));
    // The failing call was the fourth. The one after it finds decision 3 and does not reach the
    // GPU.
    EXPECT_EQ(Fake.FftCalls, 4);
}

TEST_F(GpuDecision, WrongGpuNumbersKeepTheSizeOnTheCpu) {
    // An error of one part in a thousand looks plausible but is far above rounding, so only a
    // comparison with the CPU result can reveal it.
    Fake.FftScale = 1.001;
    const TComplexImage in = RandomImage(256, 256, 4);
    const TComplexImage want = CpuResult(in, false);
    TComplexImage z = in;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(TryFft2D(z, false, 0));  // probe: the GPU ran, but its result is wrong
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetFftDecision(256, 256, false), 3);
    EXPECT_EQ(trace.rfind("IFFFT 256 x 256: GPU result differs", 0), 0u) << trace;
    EXPECT_EQ(z.Re, want.Re);
    ASSERT_TRUE(TryFft2D(z = in, false, 0));
    EXPECT_EQ(Fake.FftCalls, 1);

    // Also at the timing call, however fast the GPU is.
    PackComplexImage(want, Fake.ForwardAnswer);
    // Setting the row to 1 makes the next call the timing run, without a successful probe before
    // it.
    SetFftDecision(256, 256, false, 1);
    ASSERT_TRUE(TryFft2D(z = in, false, 0));
    EXPECT_EQ(GetFftDecision(256, 256, false), 3);
    EXPECT_EQ(z.Re, want.Re);

    // NaN from the GPU is never taken for a result.
    Fake.FftScale = std::nan("");
    ClearFftDecisions();
    ASSERT_TRUE(TryFft2D(z = in, false, 0));
    EXPECT_EQ(GetFftDecision(256, 256, false), 3);
    EXPECT_EQ(z.Re, want.Re);
}

TEST_F(GpuDecision, GpuResultServesWhenTheCpuCannot) {
    if (!FftwAvailable()) GTEST_SKIP() << "FFTW not installed";
    const TComplexImage in = RandomImage(320, 256, 5);  // 320 = 5 * 64: no radix-2 size
    // Computed while FFTW is still in use; once the own engine is forced, the CPU has no way to
    // transform this size.
    const TComplexImage want = CpuResult(in, false);
    PackComplexImage(want, Fake.ForwardAnswer);
    OwnEngineScope own(true);
    for (int start : {0, 1}) {  // probe and timing call
        // With no CPU result to compare or time against, both stages must accept the GPU's answer
        // and go directly to decision 2.
        SetFftDecision(320, 256, false, start);
        TComplexImage z = in;
        ASSERT_TRUE(TryFft2D(z, false, 0));
        EXPECT_EQ(z.Re, want.Re);
        EXPECT_EQ(GetFftDecision(320, 256, false), 2);
    }
    Fake.FailFft = true;  // neither engine: the call fails, Z unchanged
    SetFftDecision(320, 256, false, 1);
    TComplexImage z = in;
    EXPECT_FALSE(TryFft2D(z, false, 0));
    EXPECT_EQ(z.Re, in.Re);
    EXPECT_EQ(GetFftDecision(320, 256, false), 3);
}

TEST_F(GpuDecision, SlowGpuKeepsProjectionOnCpuWithoutMeasuring) {
    // The pause adds to the fake's own CPU transform, so for a CPU time of c ms the ratio is about
    // (150 + c)/c, or 16 at c = 10, far above ProjectRatioLimit.
    Fake.FftSleepMs = 150;
    const TComplexImage in = RandomImage(256, 256, 6);
    TComplexImage z = in;
    ASSERT_TRUE(TryFft2D(z, false, 0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(TryFft2D(z = in, false, 0));
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("-> CPU"), std::string::npos) << trace;
    EXPECT_EQ(GetFftDecision(256, 256, false), 3);
    const double ratio = GetFftRatio(256, 256, false);
    EXPECT_GE(ratio, ProjectRatioLimit);

    const ProjectInput p = MakeProjectInput(256, 256, 100, 90, 7);
    // The expected result is computed before the output is captured, so it cannot add to the trace
    // that is compared.
    const TComplexImage want = CpuProject(p, 3, 1);
    z = p.Z;
    testing::internal::CaptureStdout();
    FftProject(z, p.Window, p.Ref, p.Mask, 3, 1);
    trace = testing::internal::GetCapturedStdout();
    // (the projection's own inverse transforms then get decided as well)
    EXPECT_EQ(trace.rfind("IFFFT project 256 x 256: FFT GPU / CPU " + FormatFixedInv(ratio, 2) +
                              " -> CPU (not measured)\n",
                          0),
              0u)
        << trace;
    EXPECT_EQ(Fake.ProjectCalls, 0);
    // Projection rows use the negative width as key, so this row is separate from the one of the
    // plain 256 x 256 transform.
    EXPECT_EQ(GetFftDecision(-256, 256, false), 3);
    EXPECT_EQ(z.Re, want.Re);
}

TEST_F(GpuDecision, ProjectionIsDecidedAfterThePlainTransform) {
    const ProjectInput p = MakeProjectInput(256, 256, 100, 90, 8);
    const TComplexImage want = CpuProject(p, 3, 1);
    TComplexImage z = p.Z;
    // The projection waits for the verdict on the forward transform. Until then it runs on the CPU
    // and its own row stays at 0.
    FftProject(z, p.Window, p.Ref, p.Mask, 3, 1);  // forward transform not decided yet
    EXPECT_EQ(Fake.ProjectCalls, 0);
    EXPECT_EQ(GetFftDecision(-256, 256, false), 0);
    EXPECT_EQ(z.Re, want.Re);

    // Decided for the CPU, but by a small margin: the projection gets its own chance.
    SetFftDecision(256, 256, false, 3);
    // 1.2 is below ProjectRatioLimit of 1.5, so the projection is still tried although the plain
    // transform went to the CPU.
    SetFftRatio(256, 256, false, 1.2);
    FftProject(z = p.Z, p.Window, p.Ref, p.Mask, 3, 1);  // probe, one iteration
    EXPECT_EQ(Fake.ProjectCalls, 1);
    // The probe gives the GPU one iteration only. The caller still receives all three, and the
    // exact match below shows that they come from the CPU.
    EXPECT_EQ(Fake.LastProjectIterations, 1);
    EXPECT_EQ(GetFftDecision(-256, 256, false), 1);
    EXPECT_EQ(z.Re, want.Re);

    Fake.ProjectSleepMs = 400;  // timing: a slow GPU
    testing::internal::CaptureStdout();
    FftProject(z = p.Z, p.Window, p.Ref, p.Mask, 3, 1);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.rfind("IFFFT project 256 x 256 x 3: GPU ", 0), 0u) << trace;
    EXPECT_NE(trace.find(" ms -> CPU\n"), std::string::npos) << trace;
    // The timing run gives the GPU two iterations, even though the call asks for three, and again
    // the CPU's result is returned.
    EXPECT_EQ(Fake.LastProjectIterations, 2);
    EXPECT_EQ(GetFftDecision(-256, 256, false), 3);
    EXPECT_EQ(z.Re, want.Re);
    FftProject(z = p.Z, p.Window, p.Ref, p.Mask, 3, 1);
    EXPECT_EQ(Fake.ProjectCalls, 2);

    // A large ratio decides without measuring.
    ClearFftDecisions();
    SetFftDecision(256, 256, false, 3);
    // 3.0 exceeds the limit of 1.5, so the row goes from 0 to 3 in one call and the count of GPU
    // projections stays at 2.
    SetFftRatio(256, 256, false, 3.0);
    FftProject(z = p.Z, p.Window, p.Ref, p.Mask, 3, 1);
    EXPECT_EQ(Fake.ProjectCalls, 2);
    EXPECT_EQ(GetFftDecision(-256, 256, false), 3);
}

TEST_F(GpuDecision, ProjectionOnTheGpuAndBack) {
    const ProjectInput p = MakeProjectInput(256, 256, 100, 90, 9);
    for (int flags : {1, 2}) {
        ClearFftDecisions();
        Fake.FailProject = false;
        const TComplexImage want = CpuProject(p, 3, flags);
        // Both rows have to be set: the projection's own decision counts only after the forward
        // transform has been decided.
        SetFftDecision(256, 256, false, 2);
        SetFftDecision(-256, 256, false, 2);
        TComplexImage z = p.Z;
        const int before = Fake.ProjectCalls;
        FftProject(z, p.Window, p.Ref, p.Mask, 3, flags);
        EXPECT_EQ(Fake.ProjectCalls, before + 1);
        // With decision 2 the GPU does all three iterations in a single call, without a probe or a
        // CPU run beside it.
        EXPECT_EQ(Fake.LastProjectIterations, 3);
        EXPECT_LT(RelError(z, want), 1e-12);

        Fake.FailProject = true;
        FftProject(z = p.Z, p.Window, p.Ref, p.Mask, 3, flags);
        // A failure during normal use also sends the size to the CPU, and the same call still
        // delivers the correct result.
        EXPECT_EQ(GetFftDecision(-256, 256, false), 3);
        EXPECT_LT(RelError(z, want), 1e-12);
    }

    // A projection that computes wrong numbers is caught at its probe.
    ClearFftDecisions();
    Fake.FailProject = false;
    Fake.ProjectScale = 1.001;
    // The plain transform is already settled in favour of the GPU while the projection row is new,
    // so the next call is the projection's probe.
    SetFftDecision(256, 256, false, 2);
    TComplexImage z = p.Z;
    FftProject(z, p.Window, p.Ref, p.Mask, 3, 1);
    EXPECT_EQ(GetFftDecision(-256, 256, false), 3);
    EXPECT_LT(RelError(z, CpuProject(p, 3, 1)), 1e-12);
}
