#include "IFFFT.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

#include "VexoCommon.h"
#include "VexoDynLib.h"
#include "VexoGpu.h"

namespace vexo {

namespace {

// Below this many elements a transform runs on one thread: starting threads would cost more.
constexpr std::int64_t ThreadMinElements = 16384;
// Columns of the radix-2 route are transformed this many at a time, side by side in a
// contiguous copy, so that each butterfly works on whole cache lines.
constexpr int ColumnLanes = 8;
// Smallest share of a parallel copy: below it a thread costs more than it saves.
constexpr std::int64_t CopyMinChunk = 65536;
// Relative L2 difference above which a GPU result counts as wrong. Generous enough for a
// device computing in single precision, far below any real fault.
constexpr double GpuAgreementTolerance = 1e-4;

std::atomic<bool> OwnEngineOnly{false};

std::int64_t ElementCount(const TComplexImage& z) {
    return static_cast<std::int64_t>(z.Re.width()) * static_cast<std::int64_t>(z.Re.height());
}

// Re and Im non-empty and of one shape.
bool ValidComplexImage(const TComplexImage& z) {
    const int h = z.Re.height();
    return h > 0 && z.Re.width() > 0 && z.Im.height() == h && z.Im.width() == z.Re.width();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs body(begin, end) over [0, count) split into up to `threads` chunks of at least
// minChunk elements; the calling thread takes the first chunk. body must not throw.
template <class F>
void ParallelRange(std::int64_t count, int threads, std::int64_t minChunk, const F& body) {
    std::int64_t parts = std::min<std::int64_t>(threads, count / std::max<std::int64_t>(minChunk, 1));
    if (parts <= 1) {
        body(std::int64_t{0}, count);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(parts - 1));
    const auto bound = [&](std::int64_t i) { return count * i / parts; };
    for (std::int64_t i = 1; i < parts; ++i) {
        try {
            workers.emplace_back([&body, b = bound(i), e = bound(i + 1)] { body(b, e); });
        } catch (const std::system_error&) {
            body(bound(i), bound(i + 1));  // no thread to be had: do that share here
        }
    }
    body(std::int64_t{0}, bound(1));
    for (auto& t : workers) t.join();
}

// Three phases over [0, count): in(begin, end) on every chunk, then mid() once in the calling
// thread while the others wait, then out(begin, end) on every chunk. One set of threads serves
// both chunked phases. The callables must not throw.
template <class In, class Mid, class Out>
void ParallelPhases(std::int64_t count, int threads, std::int64_t minChunk, const In& in, const Mid& mid,
                    const Out& out) {
    const std::int64_t parts = std::min<std::int64_t>(threads, count / std::max<std::int64_t>(minChunk, 1));
    if (parts <= 1) {
        in(std::int64_t{0}, count);
        mid();
        out(std::int64_t{0}, count);
        return;
    }
    const auto bound = [&](std::int64_t i) { return count * i / parts; };
    std::barrier sync(static_cast<std::ptrdiff_t>(parts));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(parts - 1));
    std::int64_t started = 1;
    for (; started < parts; ++started) {
        try {
            workers.emplace_back([&, b = bound(started), e = bound(started + 1)] {
                in(b, e);
                sync.arrive_and_wait();
                sync.arrive_and_wait();
                out(b, e);
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: this thread does the remaining chunks
        }
    }
    for (std::int64_t i = started; i < parts; ++i) sync.arrive_and_drop();
    in(std::int64_t{0}, bound(1));
    in(bound(started), count);
    sync.arrive_and_wait();
    mid();
    sync.arrive_and_wait();
    out(std::int64_t{0}, bound(1));
    out(bound(started), count);
    for (auto& t : workers) t.join();
}

// ---- FFTW binding ------------------------------------------------------------------------

using TFftwPlan = void*;
using TFftwMallocFn = void* (*)(std::size_t);
using TFftwFreeFn = void (*)(void*);
using TFftwPlanDft2dFn = TFftwPlan (*)(int, int, double*, double*, int, unsigned);
using TFftwExecuteDftFn = void (*)(TFftwPlan, double*, double*);
using TFftwDestroyPlanFn = void (*)(TFftwPlan);
using TFftwInitThreadsFn = int (*)();
using TFftwPlanWithNThreadsFn = void (*)(int);
using TFftwVoidFn = void (*)();
using TFftwWisdomFileFn = int (*)(const char*);

constexpr int FftwForwardSign = -1;
constexpr int FftwBackwardSign = 1;
constexpr unsigned FftwMeasure = 0;
constexpr const char* FftwLibName = "libfftw3.so.3";
constexpr const char* FftwThreadsLibName = "libfftw3_threads.so.3";

struct TPlanEntry {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t Threads = 0;
    TFftwPlan Forward = nullptr;
    TFftwPlan Backward = nullptr;
};

struct TFftwBinding {
    std::mutex Lock;  // loading, the plan cache, planning and the wisdom export
    std::atomic<bool> Attempted{false};
    bool Usable = false;
    bool ThreadsUsable = false;
    // Never closed: plans and FFTW's threads live inside the library until the process ends.
    TDynLib* Lib = nullptr;
    TDynLib* ThreadsLib = nullptr;
    TFftwMallocFn Malloc = nullptr;
    TFftwFreeFn Free = nullptr;
    TFftwPlanDft2dFn PlanDft2d = nullptr;
    TFftwExecuteDftFn ExecuteDft = nullptr;
    TFftwDestroyPlanFn DestroyPlan = nullptr;
    TFftwInitThreadsFn InitThreads = nullptr;
    TFftwPlanWithNThreadsFn PlanWithNThreads = nullptr;
    TFftwVoidFn MakePlannerThreadSafe = nullptr;
    TFftwWisdomFileFn ImportWisdom = nullptr;
    TFftwWisdomFileFn ExportWisdom = nullptr;
    std::vector<TPlanEntry> Plans;
    // Work buffers of finished calls, newest last, kept for the next call of the size: a fresh
    // buffer of a large transform costs more in page faults than the transform itself.
    std::vector<std::pair<std::size_t, double*>> IdleBuffers;
    std::size_t IdleBytes = 0;

    ~TFftwBinding() {
        if (Usable && DestroyPlan) {
            for (auto& p : Plans) {
                DestroyPlan(p.Forward);
                DestroyPlan(p.Backward);
            }
        }
        Plans.clear();
        if (Usable && Free) {
            for (auto& b : IdleBuffers) Free(b.second);
        }
        IdleBuffers.clear();
    }
};

// Idle work buffers beyond this many bytes are given back, oldest first.
constexpr std::size_t MaxIdleBufferBytes = std::size_t{512} << 20;

TFftwBinding& Fftw() {
    static TFftwBinding binding;
    return binding;
}

std::string WisdomFileName() {
    if (WisdomFile[0] != '\0') return WisdomFile;
    const std::string path = ProgramDataDir() + "fftw-wisdom.txt";
    MigrateLegacyFile(path, {ExecutableFolder() + "fftw-wisdom.txt"});
    return path;
}

// Opens the executable's own copy when it has one, else the system's.
TDynLib* OpenBesideOrSystem(const char* name) {
    std::vector<std::string> candidates;
    const std::string beside = ExecutableFolder() + name;
    if (FileExists(beside)) candidates.push_back(beside);
    candidates.push_back(name);
    auto lib = std::make_unique<TDynLib>();
    std::string error;
    if (!lib->Open(candidates, error)) return nullptr;
    return lib.release();
}

template <class Fn>
Fn BindFrom(const TDynLib* first, const TDynLib* second, const char* name) {
    Fn f = first ? first->Symbol<Fn>(name) : nullptr;
    if (!f && second) f = second->Symbol<Fn>(name);
    return f;
}

void LoadFftw() {
    TFftwBinding& f = Fftw();
    if (f.Attempted.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(f.Lock);
    if (f.Attempted.load(std::memory_order_relaxed)) return;
    f.Lib = OpenBesideOrSystem(FftwLibName);
    if (f.Lib) {
        f.Malloc = f.Lib->Symbol<TFftwMallocFn>("fftw_malloc");
        f.Free = f.Lib->Symbol<TFftwFreeFn>("fftw_free");
        f.PlanDft2d = f.Lib->Symbol<TFftwPlanDft2dFn>("fftw_plan_dft_2d");
        f.ExecuteDft = f.Lib->Symbol<TFftwExecuteDftFn>("fftw_execute_dft");
        f.DestroyPlan = f.Lib->Symbol<TFftwDestroyPlanFn>("fftw_destroy_plan");
        f.Usable = f.Malloc && f.Free && f.PlanDft2d && f.ExecuteDft && f.DestroyPlan;
    }
    if (f.Usable) {
        // The thread entry points live in a library of their own on Linux; a build that folds
        // them into the main library is served as well.
        f.ThreadsLib = OpenBesideOrSystem(FftwThreadsLibName);
        f.InitThreads = BindFrom<TFftwInitThreadsFn>(f.ThreadsLib, f.Lib, "fftw_init_threads");
        f.PlanWithNThreads =
            BindFrom<TFftwPlanWithNThreadsFn>(f.ThreadsLib, f.Lib, "fftw_plan_with_nthreads");
        f.MakePlannerThreadSafe = BindFrom<TFftwVoidFn>(f.ThreadsLib, f.Lib, "fftw_make_planner_thread_safe");
        if (f.InitThreads && f.PlanWithNThreads) f.ThreadsUsable = f.InitThreads() != 0;
        if (f.MakePlannerThreadSafe) f.MakePlannerThreadSafe();
        f.ImportWisdom = f.Lib->Symbol<TFftwWisdomFileFn>("fftw_import_wisdom_from_filename");
        f.ExportWisdom = f.Lib->Symbol<TFftwWisdomFileFn>("fftw_export_wisdom_to_filename");
        if (f.ImportWisdom) {
            const std::string wisdom = WisdomFileName();
            if (FileExists(wisdom)) f.ImportWisdom(wisdom.c_str());
        }
    }
    f.Attempted.store(true, std::memory_order_release);
}

bool FftwUsableNow() { return UseFftw && !OwnEngineOnly.load() && FftwAvailable(); }

// Several programs may share the data folder: each writes its own temporary file and moves it
// over the wisdom file, so no reader ever sees half a file.
void ExportWisdomLocked(TFftwBinding& f) {
    if (!f.ExportWisdom) return;
    const std::string target = WisdomFileName();
    const std::string temp = target + "." + std::to_string(::getpid()) + ".tmp";
    if (f.ExportWisdom(temp.c_str()) == 0) {
        std::remove(temp.c_str());
        return;
    }
    std::string error;
    ReplaceFileAtomic(temp, target, error);
}

bool GetFftwPlan(int width, int height, int threads, TPlanEntry& out) {
    TFftwBinding& f = Fftw();
    std::lock_guard<std::mutex> guard(f.Lock);
    for (const auto& p : f.Plans) {
        if (p.Width == width && p.Height == height && p.Threads == threads) {
            out = p;
            return true;
        }
    }
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2 * sizeof(double);
    auto* scratch = static_cast<double*>(f.Malloc(bytes));
    if (!scratch) return false;
    if (f.ThreadsUsable) f.PlanWithNThreads(threads);
    TPlanEntry e;
    e.Width = width;
    e.Height = height;
    e.Threads = threads;
    e.Forward = f.PlanDft2d(height, width, scratch, scratch, FftwForwardSign, FftwMeasure);
    e.Backward = f.PlanDft2d(height, width, scratch, scratch, FftwBackwardSign, FftwMeasure);
    f.Free(scratch);
    if (!e.Forward || !e.Backward) {
        if (e.Forward) f.DestroyPlan(e.Forward);
        if (e.Backward) f.DestroyPlan(e.Backward);
        return false;
    }
    ExportWisdomLocked(f);
    f.Plans.push_back(e);
    out = e;
    return true;
}

// A work buffer of the given size of the call's own: an idle one, or a new one.
double* TakeWorkBuffer(TFftwBinding& f, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(f.Lock);
        for (auto it = f.IdleBuffers.rbegin(); it != f.IdleBuffers.rend(); ++it) {
            if (it->first == bytes) {
                double* b = it->second;
                f.IdleBytes -= bytes;
                f.IdleBuffers.erase(std::next(it).base());
                return b;
            }
        }
    }
    return static_cast<double*>(f.Malloc(bytes));
}

void ReturnWorkBuffer(TFftwBinding& f, double* buf, std::size_t bytes) {
    std::vector<double*> release;
    {
        std::lock_guard<std::mutex> guard(f.Lock);
        f.IdleBuffers.emplace_back(bytes, buf);
        f.IdleBytes += bytes;
        while (f.IdleBytes > MaxIdleBufferBytes && !f.IdleBuffers.empty()) {
            f.IdleBytes -= f.IdleBuffers.front().first;
            release.push_back(f.IdleBuffers.front().second);
            f.IdleBuffers.erase(f.IdleBuffers.begin());
        }
    }
    for (double* b : release) f.Free(b);
}

bool FftwFft2D(TComplexImage& z, bool inverse, int threads) {
    TFftwBinding& f = Fftw();
    const int w = z.Re.width();
    const int h = z.Re.height();
    TPlanEntry plan;
    if (!GetFftwPlan(w, h, threads, plan)) return false;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;
    const std::size_t bytes = static_cast<std::size_t>(n) * 2 * sizeof(double);
    double* buf = TakeWorkBuffer(f, bytes);
    if (!buf) return false;
    // The copies cost about as much as the transform itself: they run on threads of their own
    // (which also spreads the first touch of a fresh buffer), one set for both copies.
    const double* re = z.Re.data();
    const double* im = z.Im.data();
    double* ore = z.Re.data();
    double* oim = z.Im.data();
    const double scale = inverse ? 1.0 / static_cast<double>(n) : 1.0;
    ParallelPhases(
        n, threads, CopyMinChunk,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) {
                buf[2 * i] = re[i];
                buf[2 * i + 1] = im[i];
            }
        },
        [&] { f.ExecuteDft(inverse ? plan.Backward : plan.Forward, buf, buf); },
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) {
                ore[i] = buf[2 * i] * scale;
                oim[i] = buf[2 * i + 1] * scale;
            }
        });
    ReturnWorkBuffer(f, buf, bytes);
    return true;
}

// ---- own radix-2 FFT ---------------------------------------------------------------------

// Bit-reversal swaps and twiddle factors of one line length and direction, shared read-only by
// every worker. The twiddles follow the butterfly recurrence exactly (advanced by
// multiplication, recomputed from cos/sin every 64 steps), so a line is transformed as if it
// carried its own recurrence; tabulating them only takes the recurrence out of the inner loop.
struct TLineTables {
    int N = 0;
    std::vector<std::pair<int, int>> Swaps;
    std::vector<double> Wr;  // pass `half` uses entries half-1 .. 2*half-2
    std::vector<double> Wi;
};

void BuildLineTables(int n, bool inverse, TLineTables& t) {
    t.N = n;
    t.Swaps.clear();
    t.Wr.assign(n > 1 ? static_cast<std::size_t>(n - 1) : 0, 0.0);
    t.Wi.assign(t.Wr.size(), 0.0);
    if (n < 2) return;
    int j = 0;
    for (int i = 0; i < n - 1; ++i) {
        if (i < j) t.Swaps.emplace_back(i, j);
        int m = n >> 1;
        while (m >= 1 && j >= m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    for (int half = 1; half < n; half <<= 1) {
        double theta = std::numbers::pi / half;
        if (!inverse) theta = -theta;
        const double cr = std::cos(theta);
        const double ci = std::sin(theta);
        double wr = 1.0;
        double wi = 0.0;
        for (int k = 0; k < half; ++k) {
            t.Wr[half - 1 + k] = wr;
            t.Wi[half - 1 + k] = wi;
            if ((k + 1) % 64 == 0) {
                wr = std::cos((k + 1) * theta);
                wi = std::sin((k + 1) * theta);
            } else {
                const double tr = wr;
                wr = wr * cr - wi * ci;
                wi = tr * ci + wi * cr;
            }
        }
    }
}

// The kernels are built for AVX2 as well and picked at load time; the arithmetic is the same
// in both (no fused multiply-add), so results do not depend on the processor.
// Vectorising them needs the full loop optimiser whatever the build type asks for.
#define VEXO_FFT_KERNEL __attribute__((target_clones("avx2", "default"), optimize("O3")))

// One contiguous line (a row) in place.
VEXO_FFT_KERNEL void Radix2Line(double* __restrict re, double* __restrict im, const TLineTables& t,
                                bool inverse) {
    const int n = t.N;
    if (n < 2) return;
    for (const auto& [a, b] : t.Swaps) {
        std::swap(re[a], re[b]);
        std::swap(im[a], im[b]);
    }
    for (int half = 1; half < n; half <<= 1) {
        const double* __restrict wr = t.Wr.data() + (half - 1);
        const double* __restrict wi = t.Wi.data() + (half - 1);
        for (int s = 0; s < n; s += 2 * half) {
            double* __restrict ar = re + s;
            double* __restrict ai = im + s;
            double* __restrict br = re + s + half;
            double* __restrict bi = im + s + half;
            for (int k = 0; k < half; ++k) {
                const double tr = br[k] * wr[k] - bi[k] * wi[k];
                const double ti = br[k] * wi[k] + bi[k] * wr[k];
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] = ar[k] + tr;
                ai[k] = ai[k] + ti;
            }
        }
    }
    if (inverse) {
        const double s = 1.0 / n;
        for (int i = 0; i < n; ++i) {
            re[i] *= s;
            im[i] *= s;
        }
    }
}

// `lanes` lines side by side: element j of lane l at [j*lanes + l]. Every lane gets the same
// arithmetic as Radix2Line.
template <int FixedLanes>
__attribute__((always_inline, optimize("O3"))) inline void Radix2LanesBody(double* __restrict re,
                                                                           double* __restrict im, int lanes,
                                                                           const TLineTables& t,
                                                                           bool inverse) {
    const int n = t.N;
    if (n < 2) return;
    const std::size_t L =
        FixedLanes > 0 ? static_cast<std::size_t>(FixedLanes) : static_cast<std::size_t>(lanes);
    for (const auto& [a, b] : t.Swaps) {
        for (std::size_t l = 0; l < L; ++l) {
            std::swap(re[a * L + l], re[b * L + l]);
            std::swap(im[a * L + l], im[b * L + l]);
        }
    }
    for (int half = 1; half < n; half <<= 1) {
        const double* wr = t.Wr.data() + (half - 1);
        const double* wi = t.Wi.data() + (half - 1);
        for (int s = 0; s < n; s += 2 * half) {
            for (int k = 0; k < half; ++k) {
                const double c = wr[k];
                const double d = wi[k];
                double* __restrict ar = re + static_cast<std::size_t>(s + k) * L;
                double* __restrict ai = im + static_cast<std::size_t>(s + k) * L;
                double* __restrict br = re + static_cast<std::size_t>(s + k + half) * L;
                double* __restrict bi = im + static_cast<std::size_t>(s + k + half) * L;
                for (std::size_t l = 0; l < L; ++l) {
                    const double tr = br[l] * c - bi[l] * d;
                    const double ti = br[l] * d + bi[l] * c;
                    br[l] = ar[l] - tr;
                    bi[l] = ai[l] - ti;
                    ar[l] = ar[l] + tr;
                    ai[l] = ai[l] + ti;
                }
            }
        }
    }
    if (inverse) {
        const double s = 1.0 / n;
        const std::size_t total = static_cast<std::size_t>(n) * L;
        for (std::size_t i = 0; i < total; ++i) {
            re[i] *= s;
            im[i] *= s;
        }
    }
}

VEXO_FFT_KERNEL void Radix2LanesFull(double* re, double* im, const TLineTables& t, bool inverse) {
    Radix2LanesBody<ColumnLanes>(re, im, ColumnLanes, t, inverse);
}

VEXO_FFT_KERNEL void Radix2LanesPartial(double* re, double* im, int lanes, const TLineTables& t,
                                        bool inverse) {
    Radix2LanesBody<0>(re, im, lanes, t, inverse);
}

void Radix2Lanes(double* re, double* im, int lanes, const TLineTables& t, bool inverse) {
    if (lanes == ColumnLanes)
        Radix2LanesFull(re, im, t, inverse);
    else
        Radix2LanesPartial(re, im, lanes, t, inverse);
}

int ColumnBlockCount(int width) { return (width + ColumnLanes - 1) / ColumnLanes; }

// Rows Start, Start+Step, ... or, for columns, blocks of ColumnLanes adjacent columns
// Start, Start+Step, ... in a contiguous copy.
// With `next`, lines are taken from the shared counter instead (start and step unused): a worker
// held up by other programs then does fewer lines instead of holding up the pass.
void FftLines(TComplexImage& z, bool columns, bool inverse, int start, int step, const TLineTables& t,
              std::atomic<int>* next = nullptr) {
    const int w = z.Re.width();
    const int h = z.Re.height();
    const auto first = [&] { return next ? next->fetch_add(1, std::memory_order_relaxed) : start; };
    const auto following = [&](int i) {
        return next ? next->fetch_add(1, std::memory_order_relaxed) : i + step;
    };
    if (!columns) {
        for (int r = first(); r < h; r = following(r)) Radix2Line(z.Re[r], z.Im[r], t, inverse);
        return;
    }
    std::vector<double> tr(static_cast<std::size_t>(h) * ColumnLanes);
    std::vector<double> ti(tr.size());
    const int blocks = ColumnBlockCount(w);
    for (int b = first(); b < blocks; b = following(b)) {
        const int c0 = b * ColumnLanes;
        const int lanes = std::min(ColumnLanes, w - c0);
        for (int r = 0; r < h; ++r) {
            const double* sr = z.Re[r] + c0;
            const double* si = z.Im[r] + c0;
            double* dr = tr.data() + static_cast<std::size_t>(r) * lanes;
            double* di = ti.data() + static_cast<std::size_t>(r) * lanes;
            for (int l = 0; l < lanes; ++l) {
                dr[l] = sr[l];
                di[l] = si[l];
            }
        }
        Radix2Lanes(tr.data(), ti.data(), lanes, t, inverse);
        for (int r = 0; r < h; ++r) {
            double* dr = z.Re[r] + c0;
            double* di = z.Im[r] + c0;
            const double* sr = tr.data() + static_cast<std::size_t>(r) * lanes;
            const double* si = ti.data() + static_cast<std::size_t>(r) * lanes;
            for (int l = 0; l < lanes; ++l) {
                dr[l] = sr[l];
                di[l] = si[l];
            }
        }
    }
}

std::mutex WorkerHookLock;
std::function<void(int)> WorkerHook;

// One worker of a parallel pass; it keeps what went wrong for the caller to raise.
class TFFTWorker {
  public:
    TFFTWorker(TComplexImage& image, bool columns, bool inverse, int start, int step,
               const TLineTables& tables, const std::function<void(int)>& hook, std::atomic<int>* next)
        : Image(image),
          Columns(columns),
          Inverse(inverse),
          Start(start),
          Step(step),
          tables_(tables),
          hook_(hook),
          next_(next) {}

    TFFTWorker(const TFFTWorker&) = delete;
    TFFTWorker& operator=(const TFFTWorker&) = delete;
    ~TFFTWorker() { WaitFor(); }

    // Starts at once on a 4 MiB stack; without a thread to be had the share runs right here.
    void Run() {
        pthread_attr_t attr;
        bool started = false;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, WorkerStackBytes);
            started = pthread_create(&thread_, &attr, &TFFTWorker::Entry, this) == 0;
            pthread_attr_destroy(&attr);
        }
        running_ = started;
        if (!started) Execute();
    }
    void WaitFor() {
        if (running_) pthread_join(thread_, nullptr);
        running_ = false;
    }

    TComplexImage& Image;
    bool Columns;
    bool Inverse;
    int Start;
    int Step;
    bool Failed = false;
    std::string ErrorText;

  private:
    void Execute() {
        try {
            if (hook_) hook_(Start);
            FftLines(Image, Columns, Inverse, Start, Step, tables_, next_);
        } catch (const std::exception& e) {
            Failed = true;
            ErrorText = e.what();
        } catch (...) {
            Failed = true;
            ErrorText = "error in an FFT thread";
        }
    }

    static void* Entry(void* self) {
        static_cast<TFFTWorker*>(self)->Execute();
        return nullptr;
    }

    static constexpr std::size_t WorkerStackBytes = std::size_t{4} << 20;
    const TLineTables& tables_;
    const std::function<void(int)>& hook_;
    std::atomic<int>* next_;
    pthread_t thread_{};
    bool running_ = false;
};

void ParallelFftLines(TComplexImage& z, bool columns, bool inverse, int workers) {
    TLineTables tables;
    BuildLineTables(columns ? z.Re.height() : z.Re.width(), inverse, tables);
    const int lines = columns ? ColumnBlockCount(z.Re.width()) : z.Re.height();
    workers = std::min(workers, lines);
    if (workers <= 1) {
        FftLines(z, columns, inverse, 0, 1, tables);
        return;
    }
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> g(WorkerHookLock);
        hook = WorkerHook;
    }
    std::atomic<int> next{0};
    std::vector<std::unique_ptr<TFFTWorker>> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i)
        pool.push_back(std::make_unique<TFFTWorker>(z, columns, inverse, i, workers, tables, hook, &next));
    for (auto& w : pool) w->Run();
    // Every worker is joined before anything is raised; the lowest-numbered failure wins.
    std::string error;
    bool failed = false;
    for (auto& w : pool) {
        w->WaitFor();
        if (!failed && w->Failed) {
            failed = true;
            error = w->ErrorText;
        }
    }
    if (failed) throw EVexoError("FFT: " + error);
}

// ---- GPU or CPU choice -------------------------------------------------------------------

std::mutex DecisionLock;
std::vector<TFftDecision> Decisions;

bool TraceOn() {
    const char* v = std::getenv("VEXO_GPU_TRACE");
    return v && *v;
}

void Trace(const std::string& line) {
    if (!TraceOn()) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string SizeText(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

// Relative L2 difference of a GPU buffer against the CPU's image; infinity when either holds
// something not finite.
double RelativeDifference(const TGpuBuffer& g, const TComplexImage& c) {
    const std::size_t n = c.Re.size();
    if (g.size() != 2 * n) return std::numeric_limits<double>::infinity();
    const double* re = c.Re.data();
    const double* im = c.Im.data();
    double diff = 0.0;
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dr = g[2 * i] - re[i];
        const double di = g[2 * i + 1] - im[i];
        diff += dr * dr + di * di;
        norm += re[i] * re[i] + im[i] * im[i];
    }
    if (!std::isfinite(diff) || !std::isfinite(norm)) return std::numeric_limits<double>::infinity();
    if (norm == 0.0) return diff == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return std::sqrt(diff / norm);
}

double RelativeDifference(const TComplexImage& g, const TComplexImage& c) {
    TGpuBuffer buf;
    PackComplexImage(g, buf);
    return RelativeDifference(buf, c);
}

void TraceDisagreement(const std::string& what, double rel) {
    Trace(what + ": GPU result differs from the CPU (relative " + FormatFloatInv(rel) + ") -> CPU");
}

// Clipped extent of the mask inside z; raises when the window or the reference cannot serve it.
void CheckProjectArguments(const TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                           const TByteMask& mask, int& maskW, int& maskH) {
    const int w = z.Re.width();
    const int h = z.Re.height();
    if (!window.sameShape(w, h))
        throw EIFFFTError("FFT projection: window " + SizeText(window.width(), window.height()) +
                          " does not match the image " + SizeText(w, h));
    maskW = std::min(mask.width(), w);
    maskH = std::min(mask.height(), h);
    if (maskW <= 0 || maskH <= 0) {
        maskW = maskH = 0;
        return;
    }
    if (!ref.Re.sameShape(ref.Im) || ref.Re.width() < maskW || ref.Re.height() < maskH)
        throw EIFFFTError("FFT projection: reference " + SizeText(ref.Re.width(), ref.Re.height()) +
                          " does not cover the mask " + SizeText(maskW, maskH));
}

}  // namespace

// ---- images -------------------------------------------------------------------------------

void AllocComplexImage(TComplexImage& z, int width, int height) {
    AllocDoubleImage(z.Re, width, height, 0.0);
    AllocDoubleImage(z.Im, width, height, 0.0);
}

void EmbedInComplexImage(TComplexImage& z, const TDoubleImage& src, int width, int height, int offX,
                         int offY) {
    AllocComplexImage(z, width, height);
    const int w = z.Re.width();
    const int h = z.Re.height();
    for (int r = 0; r < src.height(); ++r) {
        const std::int64_t tr = static_cast<std::int64_t>(r) + offY;
        if (tr < 0 || tr >= h) continue;
        const std::int64_t c0 = std::max<std::int64_t>(0, -static_cast<std::int64_t>(offX));
        const std::int64_t c1 = std::min<std::int64_t>(src.width(), static_cast<std::int64_t>(w) - offX);
        const double* s = src[r];
        double* d = z.Re[static_cast<std::size_t>(tr)];
        for (std::int64_t c = c0; c < c1; ++c) d[c + offX] = s[c];
    }
}

void CopyComplexImage(TComplexImage& dst, const TComplexImage& src) {
    if (&dst == &src) return;
    dst.Re = src.Re;
    dst.Im = src.Im;
}

// ---- transforms ---------------------------------------------------------------------------

void Fft2D(TComplexImage& z, bool inverse) {
    if (!TryFft2D(z, inverse, 0))
        throw EIFFFTError("FFT of " + std::to_string(ComplexWidth(z)) + " x " +
                          std::to_string(ComplexHeight(z)) + " failed");
}

bool TryFft2D(TComplexImage& z, bool inverse, int threads) {
    if (!ValidComplexImage(z)) return false;
    int t = threads < 1 ? DefaultFftThreads() : threads;
    if (ElementCount(z) < ThreadMinElements) t = 1;
    if (GpuForLargeArrays && ElementCount(z) >= GpuMinElements) return GpuOrCpuFft2D(z, inverse, t);
    return CpuFft2D(z, inverse, t);
}

bool CpuFft2D(TComplexImage& z, bool inverse, int threads) {
    if (!ValidComplexImage(z)) return false;
    int t = threads < 1 ? DefaultFftThreads() : threads;
    if (ElementCount(z) < ThreadMinElements) t = 1;
    if (FftwUsableNow() && FftwFft2D(z, inverse, t)) return true;
    const int w = z.Re.width();
    const int h = z.Re.height();
    if (!IsPowerOfTwo(w) || !IsPowerOfTwo(h)) return false;
    ParallelFftLines(z, false, inverse, std::min(t, h));
    ParallelFftLines(z, true, inverse, std::min(t, w));
    return true;
}

bool FftwAvailable() {
    LoadFftw();
    return Fftw().Usable;
}

int NextPow2(int n) {
    if (n <= 1) return 1;
    if (n > (1 << 30)) throw EIFFFTError("no FFT length for " + std::to_string(n) + " samples");
    int p = 1;
    while (p < n) p <<= 1;
    return p;
}

bool IsPowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

int GoodFftSize(int n) {
    int result = NextPow2(n);
    if (n > 64 && FftwUsableNow()) {
        for (std::int64_t b = 1; 4 * b <= result; b *= 2) {
            for (int i = 4; i <= 7; ++i) {
                if (b * i >= n && b * i < result) result = static_cast<int>(b * i);
            }
        }
    }
    return result;
}

int DefaultFftThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 1;
    return static_cast<int>(std::min(n, 16u));
}

std::string CpuFftDescription() {
    if (FftwUsableNow()) {
        std::string s = std::string("FFTW 3 (") + FftwLibName + ")";
        if (Fftw().ThreadsUsable) s += ", threads";
        return s;
    }
    return "own radix-2 FFT";
}

std::string FftEngineDescription() {
    if (GpuForLargeArrays && GpuAvailable())
        return GpuStatusText() + " (large arrays), " + CpuFftDescription();
    return CpuFftDescription();
}

// ---- GPU or CPU choice --------------------------------------------------------------------

bool GpuOrCpuFft2D(TComplexImage& z, bool inverse, int threads) {
    if (!ValidComplexImage(z)) return false;
    const int w = z.Re.width();
    const int h = z.Re.height();
    if (!GpuAvailable() || !GpuFftSupported(w) || !GpuFftSupported(h)) return CpuFft2D(z, inverse, threads);
    const std::string what = "IFFFT " + SizeText(w, h) + (inverse ? " inverse" : "");
    std::string error;
    TGpuBuffer buf;
    switch (GetFftDecision(w, h, inverse)) {
        case 0: {
            // First call: does the GPU compute this size, and compute it right?
            PackComplexImage(z, buf);
            const bool g = GpuFft2D(w, h, inverse, buf, error);
            const bool c = CpuFft2D(z, inverse, threads);
            if (c) {
                bool ok = g;
                if (g) {
                    const double rel = RelativeDifference(buf, z);
                    ok = rel <= GpuAgreementTolerance;
                    if (!ok) TraceDisagreement(what, rel);
                }
                SetFftDecision(w, h, inverse, ok ? 1 : 3);
                return true;
            }
            if (!g) {
                SetFftDecision(w, h, inverse, 3);
                return false;
            }
            UnpackComplexImage(buf, z);
            SetFftDecision(w, h, inverse, 2);
            return true;
        }
        case 2:
            PackComplexImage(z, buf);
            if (GpuFft2D(w, h, inverse, buf, error)) {
                UnpackComplexImage(buf, z);
                return true;
            }
            SetFftDecision(w, h, inverse, 3);
            return CpuFft2D(z, inverse, threads);
        case 1: {
            PackComplexImage(z, buf);
            const double t0 = ElapsedMs();
            const bool g = GpuFft2D(w, h, inverse, buf, error);
            const double t1 = ElapsedMs();
            const bool c = CpuFft2D(z, inverse, threads);
            const double t2 = ElapsedMs();
            const double gpuMs = t1 - t0;
            const double cpuMs = t2 - t1;
            int decision = 3;
            if (g && c) {
                const double rel = RelativeDifference(buf, z);
                if (rel > GpuAgreementTolerance)
                    TraceDisagreement(what, rel);
                else if (gpuMs < cpuMs)
                    decision = 2;
                SetFftRatio(w, h, inverse, gpuMs / std::max(cpuMs, 0.01));
            } else if (g) {
                // The CPU cannot do it but the GPU did: the call succeeds with the GPU result,
                // and the size stays with the engine that works.
                UnpackComplexImage(buf, z);
                decision = 2;
            }
            SetFftDecision(w, h, inverse, decision);
            Trace(what + ": GPU " + FormatFixedInv(gpuMs, 1) + " ms, CPU " + FormatFixedInv(cpuMs, 1) +
                  " ms -> " + (decision == 2 ? "GPU" : "CPU"));
            return c || g;
        }
        default:
            return CpuFft2D(z, inverse, threads);
    }
}

void FftProject(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref, const TByteMask& mask,
                int iterations, int flags) {
    if (iterations <= 0) return;
    const int h = z.Re.height();
    const int w = h > 0 ? z.Re.width() : 0;
    const bool gpu = w > 0 && GpuForLargeArrays && static_cast<std::int64_t>(w) * h >= GpuMinElements &&
                     GpuProjectAvailable() && GpuFftSupported(w) && GpuFftSupported(h);
    if (!gpu || !ValidComplexImage(z)) {
        CpuFftProject(z, window, ref, mask, iterations, flags);
        return;
    }
    int maskW = 0;
    int maskH = 0;
    CheckProjectArguments(z, window, ref, mask, maskW, maskH);
    const std::string what = "IFFFT project " + SizeText(w, h);
    int p = GetFftDecision(-w, h, false);
    if (p == 0 || p == 1) {
        const int f = GetFftDecision(w, h, false);
        if (f == 0 || f == 1) {
            if (p == 0) {
                CpuFftProject(z, window, ref, mask, iterations, flags);
                return;
            }
        } else if (f == 3 && ProjectRatioLimit > 0 && GetFftRatio(w, h, false) >= ProjectRatioLimit) {
            const double ratio = GetFftRatio(w, h, false);
            SetFftDecision(-w, h, false, 3);
            Trace(what + ": FFT GPU / CPU " + FormatFixedInv(ratio, 2) + " -> CPU (not measured)");
            p = 3;
        }
    }
    switch (p) {
        case 0: {
            // Probe on a copy with one iteration, checked against one CPU iteration.
            TComplexImage probe;
            CopyComplexImage(probe, z);
            TComplexImage reference;
            if (iterations > 1) CopyComplexImage(reference, z);
            const bool g = GpuFftProjectImage(probe, window, ref, mask, 1, flags);
            CpuFftProject(z, window, ref, mask, iterations, flags);
            bool ok = g;
            if (g) {
                if (iterations > 1) CpuFftProject(reference, window, ref, mask, 1, flags);
                const double rel = RelativeDifference(probe, iterations > 1 ? reference : z);
                ok = rel <= GpuAgreementTolerance;
                if (!ok) TraceDisagreement(what, rel);
            }
            SetFftDecision(-w, h, false, ok ? 1 : 3);
            return;
        }
        case 2:
            if (!GpuFftProjectImage(z, window, ref, mask, iterations, flags)) {
                SetFftDecision(-w, h, false, 3);
                CpuFftProject(z, window, ref, mask, iterations, flags);
            }
            return;
        case 1: {
            TComplexImage copy;
            CopyComplexImage(copy, z);
            const int m = std::min(iterations, 2);
            const double t0 = ElapsedMs();
            const bool g = GpuFftProjectImage(copy, window, ref, mask, m, flags);
            const double t1 = ElapsedMs();
            CpuFftProject(z, window, ref, mask, iterations, flags);
            const double t2 = ElapsedMs();
            const double gpuMs = (t1 - t0) * iterations / m;
            const double cpuMs = t2 - t1;
            bool ok = g;
            if (g && m == iterations) {
                const double rel = RelativeDifference(copy, z);
                ok = rel <= GpuAgreementTolerance;
                if (!ok) TraceDisagreement(what, rel);
            }
            const int decision = ok && gpuMs < cpuMs ? 2 : 3;
            SetFftDecision(-w, h, false, decision);
            Trace(what + " x " + std::to_string(iterations) + ": GPU " + FormatFixedInv(gpuMs, 1) +
                  " ms, CPU " + FormatFixedInv(cpuMs, 1) + " ms -> " + (decision == 2 ? "GPU" : "CPU"));
            return;
        }
        default:
            CpuFftProject(z, window, ref, mask, iterations, flags);
            return;
    }
}

void CpuFftProject(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                   const TByteMask& mask, int iterations, int flags) {
    if (iterations <= 0) return;
    int maskW = 0;
    int maskH = 0;
    // An empty or malformed image is left to Fft2D, which names its size.
    if (ValidComplexImage(z)) CheckProjectArguments(z, window, ref, mask, maskW, maskH);
    const std::size_t n = z.Re.size();
    for (int i = 1; i <= iterations; ++i) {
        Fft2D(z, false);
        double* re = z.Re.data();
        double* im = z.Im.data();
        const double* win = window.data();
        for (std::size_t k = 0; k < n; ++k) {
            re[k] *= win[k];
            im[k] *= win[k];
        }
        Fft2D(z, true);
        if (i == iterations && (flags & 2) != 0) break;
        if ((flags & 1) != 0) std::fill(z.Im.begin(), z.Im.end(), 0.0);
        for (int r = 0; r < maskH; ++r) {
            const std::uint8_t* mr = mask[r];
            double* zr = z.Re[r];
            double* zi = z.Im[r];
            const double* rr = ref.Re[r];
            const double* ri = ref.Im[r];
            for (int c = 0; c < maskW; ++c) {
                if (mr[c] != 0) {
                    zr[c] = rr[c];
                    zi[c] = ri[c];
                }
            }
        }
    }
}

bool GpuFftProjectImage(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                        const TByteMask& mask, int iterations, int flags) {
    if (!ValidComplexImage(z)) return false;
    const int w = z.Re.width();
    const int h = z.Re.height();
    int maskW = 0;
    int maskH = 0;
    try {
        CheckProjectArguments(z, window, ref, mask, maskW, maskH);
    } catch (const EIFFFTError&) {
        return false;
    }
    const std::size_t n = z.Re.size();
    TGpuBuffer zb;
    PackComplexImage(z, zb);
    TDoubleVector win(window.begin(), window.end());
    TGpuBuffer z0(2 * n, 0.0);
    std::vector<std::uint8_t> m(n, 0);
    for (int r = 0; r < maskH; ++r) {
        for (int c = 0; c < maskW; ++c) {
            if (mask[r][c] == 0) continue;
            const std::size_t k = static_cast<std::size_t>(r) * w + c;
            m[k] = 1;
            z0[2 * k] = ref.Re[r][c];
            z0[2 * k + 1] = ref.Im[r][c];
        }
    }
    std::string error;
    if (!GpuFftProject(w, h, iterations, flags, zb, win, z0, m, error)) return false;
    UnpackComplexImage(zb, z);
    return true;
}

void PackComplexImage(const TComplexImage& z, TGpuBuffer& buf) {
    const std::size_t n = z.Re.sameShape(z.Im) ? z.Re.size() : 0;
    buf.resize(2 * n);
    const double* re = z.Re.data();
    const double* im = z.Im.data();
    double* b = buf.data();
    ParallelRange(static_cast<std::int64_t>(n), DefaultFftThreads(), 4 * ThreadMinElements,
                  [&](std::int64_t s, std::int64_t e) {
                      for (std::int64_t i = s; i < e; ++i) {
                          b[2 * i] = re[i];
                          b[2 * i + 1] = im[i];
                      }
                  });
}

void UnpackComplexImage(const TGpuBuffer& buf, TComplexImage& z) {
    const std::size_t n = z.Re.size();
    if (!z.Re.sameShape(z.Im) || buf.size() != 2 * n)
        throw EIFFFTError("GPU buffer of " + std::to_string(buf.size() / 2) +
                          " values does not fit the image " + SizeText(z.Re.width(), z.Re.height()));
    double* re = z.Re.data();
    double* im = z.Im.data();
    const double* b = buf.data();
    ParallelRange(static_cast<std::int64_t>(n), DefaultFftThreads(), 4 * ThreadMinElements,
                  [&](std::int64_t s, std::int64_t e) {
                      for (std::int64_t i = s; i < e; ++i) {
                          re[i] = b[2 * i];
                          im[i] = b[2 * i + 1];
                      }
                  });
}

namespace {
TFftDecision& RowLocked(int width, int height, bool inverse) {
    for (auto& d : Decisions) {
        if (d.Width == width && d.Height == height && d.Inverse == inverse) return d;
    }
    TFftDecision d;
    d.Width = width;
    d.Height = height;
    d.Inverse = inverse;
    Decisions.push_back(d);
    return Decisions.back();
}
}  // namespace

int FindOrAddDecision(int width, int height, bool inverse) {
    std::lock_guard<std::mutex> g(DecisionLock);
    TFftDecision& row = RowLocked(width, height, inverse);
    return static_cast<int>(&row - Decisions.data());
}

int GetFftDecision(int width, int height, bool inverse) {
    std::lock_guard<std::mutex> g(DecisionLock);
    return RowLocked(width, height, inverse).Decision;
}

void SetFftDecision(int width, int height, bool inverse, int decision) {
    std::lock_guard<std::mutex> g(DecisionLock);
    RowLocked(width, height, inverse).Decision = decision;
}

double GetFftRatio(int width, int height, bool inverse) {
    std::lock_guard<std::mutex> g(DecisionLock);
    return RowLocked(width, height, inverse).Ratio;
}

void SetFftRatio(int width, int height, bool inverse, double ratio) {
    std::lock_guard<std::mutex> g(DecisionLock);
    RowLocked(width, height, inverse).Ratio = ratio;
}

// ---- test hooks ---------------------------------------------------------------------------

void SetOwnFftEngineOnly(bool on) { OwnEngineOnly.store(on); }

void ClearFftDecisions() {
    std::lock_guard<std::mutex> g(DecisionLock);
    Decisions.clear();
}

void SetFftWorkerHook(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> g(WorkerHookLock);
    WorkerHook = std::move(hook);
}

}  // namespace vexo
