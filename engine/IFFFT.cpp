#include "IFFFT.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
#include "VexoParallel.h"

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
// minChunk elements on the process's workers. body must not throw.
template <class F>
void ParallelRange(std::int64_t count, int threads, std::int64_t minChunk, const F& body) {
    const std::int64_t parts = std::min<std::int64_t>(threads, count / std::max<std::int64_t>(minChunk, 1));
    if (parts <= 1) {
        body(std::int64_t{0}, count);
        return;
    }
    RunParts(static_cast<int>(parts), [&](int i) { body(count * i / parts, count * (i + 1) / parts); });
}

// ---- FFTW binding ------------------------------------------------------------------------

using TFftwPlan = void*;
using TFftwMallocFn = void* (*)(std::size_t);
using TFftwFreeFn = void (*)(void*);
using TFftwPlanDft2dFn = TFftwPlan (*)(int, int, double*, double*, int, unsigned);
using TFftwPlanR2c2dFn = TFftwPlan (*)(int, int, double*, double*, unsigned);
using TFftwExecuteDftFn = void (*)(TFftwPlan, double*, double*);
using TFftwDestroyPlanFn = void (*)(TFftwPlan);
using TFftwInitThreadsFn = int (*)();
using TFftwPlanWithNThreadsFn = void (*)(int);
using TFftwVoidFn = void (*)();
using TFftwWisdomFileFn = int (*)(const char*);
using TFftwWorkFn = void* (*)(char*);
using TFftwParallelLoopFn = void (*)(TFftwWorkFn, char*, std::size_t, int, void*);
using TFftwSetCallbackFn = void (*)(TFftwParallelLoopFn, void*);

constexpr int FftwForwardSign = -1;
constexpr int FftwBackwardSign = 1;
constexpr unsigned FftwMeasure = 0;
constexpr unsigned FftwEstimate = 1U << 6;
constexpr unsigned FftwWisdomOnly = 1U << 21;
constexpr const char* FftwLibName = "libfftw3.so.3";
constexpr const char* FftwThreadsLibName = "libfftw3_threads.so.3";
// Measured planning waits until no transform was asked for during this long: measuring runs
// many transforms on all cores and would slow the work it is meant to speed up, and it holds
// FFTW's planner, which a new size would wait for.
constexpr double MeasureQuietMs = 2000.0;

// What a cached plan pair transforms.
enum class TPlanKind {
    Interleaved,  // complex (re, im) pairs: Forward and Backward
    Real,         // real rows padded to 2*(Width/2+1) doubles: Forward real-to-complex,
                  // Backward complex-to-real, both in place
};

struct TPlanEntry {
    TPlanKind Kind = TPlanKind::Interleaved;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t Threads = 0;
    TFftwPlan Forward = nullptr;
    TFftwPlan Backward = nullptr;
    bool Measured = false;
};

struct TFftwBinding {
    std::mutex Lock;         // loading, the plan cache, the measuring queue and the idle buffers
    std::mutex PlannerLock;  // every call into FFTW's planner, the wisdom import and export
    std::atomic<bool> Attempted{false};
    bool Usable = false;
    bool ThreadsUsable = false;
    bool RealUsable = false;
    // Never closed: plans and FFTW's threads live inside the library until the process ends.
    TDynLib* Lib = nullptr;
    TDynLib* ThreadsLib = nullptr;
    TFftwMallocFn Malloc = nullptr;
    TFftwFreeFn Free = nullptr;
    TFftwPlanDft2dFn PlanDft2d = nullptr;
    TFftwExecuteDftFn ExecuteDft = nullptr;
    TFftwDestroyPlanFn DestroyPlan = nullptr;
    TFftwPlanR2c2dFn PlanR2c2d = nullptr;
    TFftwPlanR2c2dFn PlanC2r2d = nullptr;
    TFftwExecuteDftFn ExecuteR2c = nullptr;
    TFftwExecuteDftFn ExecuteC2r = nullptr;
    TFftwInitThreadsFn InitThreads = nullptr;
    TFftwPlanWithNThreadsFn PlanWithNThreads = nullptr;
    TFftwVoidFn MakePlannerThreadSafe = nullptr;
    TFftwSetCallbackFn SetThreadsCallback = nullptr;  // FFTW 3.3.9 and later
    TFftwWisdomFileFn ImportWisdom = nullptr;
    TFftwWisdomFileFn ExportWisdom = nullptr;
    TFftwVoidFn ForgetWisdom = nullptr;
    std::vector<TPlanEntry> Plans;
    // Plans replaced by measured ones; a call may still be executing them, so they are kept.
    std::vector<TFftwPlan> Retired;
    // Plans made without measuring, waiting for the measuring thread (kind, width, height, threads).
    std::vector<TPlanEntry> ToMeasure;
    bool MeasurerStarted = false;
    bool Measuring = false;  // the measuring thread is planning one it took from ToMeasure
    std::condition_variable MeasureWake;
    double LastActivityMs = 0.0;  // when a transform last asked for its plans
    // Work buffers of finished calls, newest last, kept for the next call of the size: a fresh
    // buffer of a large transform costs more in page faults than the transform itself.
    std::vector<std::pair<std::size_t, double*>> IdleBuffers;
    std::size_t IdleBytes = 0;
};

// Idle work buffers beyond this many bytes are given back, oldest first.
constexpr std::size_t MaxIdleBufferBytes = std::size_t{512} << 20;

// Never destroyed: the measuring thread may be inside FFTW's planner when the process ends.
TFftwBinding& Fftw() {
    static TFftwBinding* binding = new TFftwBinding;
    return *binding;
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

// FFTW's loop of njobs jobs, the data of job i at jobdata + i*elsize, run on the workers.
void FftwParallelLoop(TFftwWorkFn work, char* jobdata, std::size_t elsize, int njobs, void*) {
    RunParts(njobs, [&](int i) { work(jobdata + static_cast<std::size_t>(i) * elsize); });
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
        f.PlanR2c2d = f.Lib->Symbol<TFftwPlanR2c2dFn>("fftw_plan_dft_r2c_2d");
        f.PlanC2r2d = f.Lib->Symbol<TFftwPlanR2c2dFn>("fftw_plan_dft_c2r_2d");
        f.ExecuteR2c = f.Lib->Symbol<TFftwExecuteDftFn>("fftw_execute_dft_r2c");
        f.ExecuteC2r = f.Lib->Symbol<TFftwExecuteDftFn>("fftw_execute_dft_c2r");
        f.RealUsable = f.PlanR2c2d && f.PlanC2r2d && f.ExecuteR2c && f.ExecuteC2r;
        // The thread entry points live in a library of their own on Linux; a build that folds
        // them into the main library is served as well.
        f.ThreadsLib = OpenBesideOrSystem(FftwThreadsLibName);
        f.InitThreads = BindFrom<TFftwInitThreadsFn>(f.ThreadsLib, f.Lib, "fftw_init_threads");
        f.PlanWithNThreads =
            BindFrom<TFftwPlanWithNThreadsFn>(f.ThreadsLib, f.Lib, "fftw_plan_with_nthreads");
        f.MakePlannerThreadSafe = BindFrom<TFftwVoidFn>(f.ThreadsLib, f.Lib, "fftw_make_planner_thread_safe");
        if (f.InitThreads && f.PlanWithNThreads) f.ThreadsUsable = f.InitThreads() != 0;
        // FFTW's parallel loops run on the workers the other passes use, instead of threads of
        // FFTW's own beside them; an older FFTW keeps its own threads.
        f.SetThreadsCallback = BindFrom<TFftwSetCallbackFn>(f.ThreadsLib, f.Lib, "fftw_threads_set_callback");
        if (f.ThreadsUsable && f.SetThreadsCallback) f.SetThreadsCallback(&FftwParallelLoop, nullptr);
        if (f.MakePlannerThreadSafe) f.MakePlannerThreadSafe();
        f.ImportWisdom = f.Lib->Symbol<TFftwWisdomFileFn>("fftw_import_wisdom_from_filename");
        f.ExportWisdom = f.Lib->Symbol<TFftwWisdomFileFn>("fftw_export_wisdom_to_filename");
        f.ForgetWisdom = f.Lib->Symbol<TFftwVoidFn>("fftw_forget_wisdom");
        if (f.ImportWisdom) {
            const std::string wisdom = WisdomFileName();
            std::lock_guard<std::mutex> planner(f.PlannerLock);
            if (FileExists(wisdom)) f.ImportWisdom(wisdom.c_str());
        }
    }
    f.Attempted.store(true, std::memory_order_release);
}

bool FftwUsableNow() { return UseFftw && !OwnEngineOnly.load() && FftwAvailable(); }

// Several programs may share the data folder: each writes its own temporary file and moves it
// over the wisdom file, so no reader ever sees half a file. Under PlannerLock.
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

// Every buffer handed to FFTW starts on this boundary: a plan may be executed on other arrays
// only when they have the alignment of those it was made on.
constexpr std::size_t FftwAlignment = 64;

bool FftwAligned(const double* p) { return reinterpret_cast<std::uintptr_t>(p) % FftwAlignment == 0; }

double* AllocFftwDoubles(std::size_t doubles) {
    const std::size_t bytes = (doubles * sizeof(double) + FftwAlignment - 1) / FftwAlignment * FftwAlignment;
    return static_cast<double*>(std::aligned_alloc(FftwAlignment, std::max(bytes, FftwAlignment)));
}

// Doubles of the scratch arrays a plan of the kind is made on.
std::size_t PlanDoubles(TPlanKind kind, int width, int height) {
    const std::size_t rows = static_cast<std::size_t>(height);
    if (kind == TPlanKind::Real) return rows * 2 * (static_cast<std::size_t>(width) / 2 + 1);
    return rows * static_cast<std::size_t>(width) * 2;
}

// Makes the plan pair of e's kind and size on fresh scratch arrays with the given planner
// flags; false (nothing kept) when FFTW cannot. Under PlannerLock.
bool MakePlans(TFftwBinding& f, TPlanEntry& e, unsigned flags) {
    const std::size_t doubles = PlanDoubles(e.Kind, e.Width, e.Height);
    double* scratch = AllocFftwDoubles(doubles);
    if (!scratch) return false;
    if (f.ThreadsUsable) f.PlanWithNThreads(e.Threads);
    const int w = e.Width;
    const int h = e.Height;
    switch (e.Kind) {
        case TPlanKind::Interleaved:
            e.Forward = f.PlanDft2d(h, w, scratch, scratch, FftwForwardSign, flags);
            e.Backward = f.PlanDft2d(h, w, scratch, scratch, FftwBackwardSign, flags);
            break;
        case TPlanKind::Real:
            e.Forward = f.PlanR2c2d(h, w, scratch, scratch, flags);
            e.Backward = f.PlanC2r2d(h, w, scratch, scratch, flags);
            break;
    }
    std::free(scratch);
    if (!e.Forward || !e.Backward) {
        if (e.Forward) f.DestroyPlan(e.Forward);
        if (e.Backward) f.DestroyPlan(e.Backward);
        e.Forward = e.Backward = nullptr;
        return false;
    }
    return true;
}

// Measured plans for the sizes planned without measuring, one after the other in a pause of
// the transforms, each saved as wisdom at once and taking over from its quick plan in this
// process.
void MeasureLoop() {
    TFftwBinding& f = Fftw();
    for (;;) {
        TPlanEntry e;
        {
            std::unique_lock<std::mutex> g(f.Lock);
            f.MeasureWake.wait(g, [&] { return !f.ToMeasure.empty(); });
            for (;;) {
                const double quiet = ElapsedMs() - f.LastActivityMs;
                if (quiet >= MeasureQuietMs) break;
                f.MeasureWake.wait_for(g, std::chrono::duration<double, std::milli>(MeasureQuietMs - quiet));
            }
            e = f.ToMeasure.front();
            f.ToMeasure.erase(f.ToMeasure.begin());
            f.Measuring = true;
        }
        bool made = false;
        {
            std::lock_guard<std::mutex> planner(f.PlannerLock);
            made = MakePlans(f, e, FftwMeasure);
            if (made) ExportWisdomLocked(f);
        }
        std::lock_guard<std::mutex> g(f.Lock);
        f.Measuring = false;
        if (!made) continue;
        e.Measured = true;
        for (auto& p : f.Plans) {
            if (p.Kind == e.Kind && p.Width == e.Width && p.Height == e.Height && p.Threads == e.Threads) {
                f.Retired.push_back(p.Forward);
                f.Retired.push_back(p.Backward);
                p = e;
                break;
            }
        }
    }
}

// Queues e for measuring; under Lock.
void QueueMeasuringLocked(TFftwBinding& f, const TPlanEntry& e) {
    f.ToMeasure.push_back(e);
    if (!f.MeasurerStarted) {
        try {
            std::thread(MeasureLoop).detach();
            f.MeasurerStarted = true;
        } catch (const std::system_error&) {
            f.ToMeasure.clear();  // no thread: this process keeps its quick plans
            return;
        }
    }
    f.MeasureWake.notify_all();
}

bool FindPlanLocked(TFftwBinding& f, TPlanKind kind, int width, int height, int threads, TPlanEntry& out) {
    for (const auto& p : f.Plans) {
        if (p.Kind == kind && p.Width == width && p.Height == height && p.Threads == threads) {
            out = p;
            return true;
        }
    }
    return false;
}

// The plan pair of a kind and size: from the cache; else measured from wisdom saved earlier;
// else a quick estimated plan now, measured later on the measuring thread (a measured plan of
// a large size takes seconds, longer than a whole job on a machine that has no wisdom yet).
bool GetFftwPlan(TPlanKind kind, int width, int height, int threads, TPlanEntry& out) {
    TFftwBinding& f = Fftw();
    {
        std::lock_guard<std::mutex> g(f.Lock);
        f.LastActivityMs = ElapsedMs();
        if (FindPlanLocked(f, kind, width, height, threads, out)) return true;
    }
    if (kind == TPlanKind::Real && !f.RealUsable) return false;
    std::lock_guard<std::mutex> planner(f.PlannerLock);
    {
        // Another call may have made it while this one waited for the planner.
        std::lock_guard<std::mutex> g(f.Lock);
        if (FindPlanLocked(f, kind, width, height, threads, out)) return true;
    }
    TPlanEntry e;
    e.Kind = kind;
    e.Width = width;
    e.Height = height;
    e.Threads = threads;
    e.Measured = MakePlans(f, e, FftwMeasure | FftwWisdomOnly);
    if (!e.Measured && !MakePlans(f, e, FftwEstimate)) return false;
    std::lock_guard<std::mutex> g(f.Lock);
    f.Plans.push_back(e);
    f.LastActivityMs = ElapsedMs();
    if (!e.Measured) QueueMeasuringLocked(f, e);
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
    return AllocFftwDoubles(bytes / sizeof(double));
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
    for (double* b : release) std::free(b);
}

// A work buffer that goes back to the idle list when the call ends, also by an exception.
class TWorkBuffer {
  public:
    TWorkBuffer(TFftwBinding& f, std::size_t doubles)
        : f_(f), bytes_(doubles * sizeof(double)), data_(TakeWorkBuffer(f, bytes_)) {}
    ~TWorkBuffer() {
        if (data_) ReturnWorkBuffer(f_, data_, bytes_);
    }
    TWorkBuffer(const TWorkBuffer&) = delete;
    TWorkBuffer& operator=(const TWorkBuffer&) = delete;
    double* Data() const { return data_; }

  private:
    TFftwBinding& f_;
    std::size_t bytes_;
    double* data_;
};

// From this many elements on, the planes written from a work buffer no longer fit the cache
// together with it: they are written past the cache, without reading their lines first.
constexpr std::int64_t StreamMinElements = std::int64_t{1} << 20;

// re[i], im[i] = the pair i of buf times scale, for i in [b, e).
void UnpairScaled(const double* buf, double* re, double* im, std::int64_t b, std::int64_t e, double scale,
                  bool stream) {
    std::int64_t i = b;
#if defined(__SSE2__)
    if (stream && FftwAligned(re) && FftwAligned(im)) {
        for (; i < e && (i & 1) != 0; ++i) {
            re[i] = buf[2 * i] * scale;
            im[i] = buf[2 * i + 1] * scale;
        }
        const __m128d s = _mm_set1_pd(scale);
        for (; i + 2 <= e; i += 2) {
            const __m128d p0 = _mm_load_pd(buf + 2 * i);
            const __m128d p1 = _mm_load_pd(buf + 2 * i + 2);
            _mm_stream_pd(re + i, _mm_mul_pd(_mm_unpacklo_pd(p0, p1), s));
            _mm_stream_pd(im + i, _mm_mul_pd(_mm_unpackhi_pd(p0, p1), s));
        }
        // The stores past the cache reach memory before this thread reports its part done.
        _mm_sfence();
    }
#else
    (void)stream;
#endif
    for (; i < e; ++i) {
        re[i] = buf[2 * i] * scale;
        im[i] = buf[2 * i + 1] * scale;
    }
}

// Through a work buffer of (re, im) pairs, the layout FFTW's fastest plans need; the copies in
// and out run on the workers. FFTW cannot be given the image's two planes in place: a split
// plan may be executed on other arrays only when their imaginary plane lies as far from the
// real one as in the arrays it was made on (some plans treat the two as one array of stride
// that distance), and the planes of two images lie at any distance.
bool FftwFft2D(TComplexImage& z, bool inverse, int threads) {
    TFftwBinding& f = Fftw();
    const int w = z.Re.width();
    const int h = z.Re.height();
    const std::int64_t n = static_cast<std::int64_t>(w) * h;
    const double scale = inverse ? 1.0 / static_cast<double>(n) : 1.0;
    double* re = z.Re.data();
    double* im = z.Im.data();
    TPlanEntry plan;
    if (!GetFftwPlan(TPlanKind::Interleaved, w, h, threads, plan)) return false;
    TWorkBuffer work(f, static_cast<std::size_t>(n) * 2);
    double* buf = work.Data();
    if (!buf) return false;
    ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            buf[2 * i] = re[i];
            buf[2 * i + 1] = im[i];
        }
    });
    f.ExecuteDft(inverse ? plan.Backward : plan.Forward, buf, buf);
    const bool stream = n >= StreamMinElements;
    ParallelRange(n, threads, CopyMinChunk,
                  [&](std::int64_t b, std::int64_t e) { UnpairScaled(buf, re, im, b, e, scale, stream); });
    return true;
}

// ---- iterated projection inside FFTW's buffers --------------------------------------------

// Whether every Im cell of z is 0, and every Im cell of ref under a set cell of the mask.
bool RealProblem(const TComplexImage& z, const TComplexImage& ref, const TByteMask& mask, int maskW,
                 int maskH, int threads) {
    const double* im = z.Im.data();
    const std::int64_t n = static_cast<std::int64_t>(z.Im.size());
    std::atomic<bool> real{true};
    ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            if (im[i] != 0.0) {
                real.store(false, std::memory_order_relaxed);
                return;
            }
        }
    });
    if (!real.load()) return false;
    for (int r = 0; r < maskH; ++r) {
        const std::uint8_t* m = mask[r];
        const double* ri = ref.Im[r];
        for (int c = 0; c < maskW; ++c)
            if (m[c] != 0 && ri[c] != 0.0) return false;
    }
    return true;
}

// Rows [0, rows) split over the shared workers.
template <class F>
void ParallelRows(int rows, int threads, const F& body) {
    ParallelRange(rows, threads, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) body(static_cast<int>(r));
    });
}

// The window on the half spectrum of a real transform: (W(f) + W(-f))/2 with the
// 1/(Width*Height) scaling folded in, and whether W equals its mirror image.
struct THalfWindow {
    std::vector<double> Values;  // Height rows of Width/2+1
    bool Symmetric = true;
};

THalfWindow MakeHalfWindow(const TDoubleImage& window, int threads) {
    const int w = window.width();
    const int h = window.height();
    const int half = w / 2 + 1;
    const double scale = 1.0 / (static_cast<double>(w) * h);
    THalfWindow hw;
    hw.Values.resize(static_cast<std::size_t>(h) * half);
    std::atomic<bool> symmetric{true};
    ParallelRows(h, threads, [&](int r) {
        const double* wr = window[r];
        const double* wm = window[(h - r) % h];
        double* d = hw.Values.data() + static_cast<std::size_t>(r) * half;
        bool same = true;
        for (int k = 0; k < half; ++k) {
            const double a = wr[k];
            const double b = wm[(w - k) % w];
            same = same && a == b;
            d[k] = 0.5 * (a + b) * scale;
        }
        if (!same) symmetric.store(false, std::memory_order_relaxed);
    });
    hw.Symmetric = symmetric.load();
    return hw;
}

// One real field through the iterations: a real-to-complex transform of the padded rows, the
// half window, a complex-to-real transform back, refPart re-imposed inside the mask. For a
// real field this is exactly the real part of the complex computation. buf holds Height padded
// rows of 2*(Width/2+1) doubles.
void ProjectRealField(TDoubleImage& field, const TDoubleImage& refPart, const TByteMask& mask, int maskW,
                      int maskH, const THalfWindow& hw, const TPlanEntry& plan, double* buf, int iterations,
                      int flags, int threads) {
    TFftwBinding& f = Fftw();
    const int w = field.width();
    const int h = field.height();
    const int half = w / 2 + 1;
    const std::size_t pitch = 2 * static_cast<std::size_t>(half);
    ParallelRows(h, threads, [&](int r) {
        double* b = buf + static_cast<std::size_t>(r) * pitch;
        std::copy(field[r], field[r] + w, b);
        std::fill(b + w, b + pitch, 0.0);
    });
    for (int i = 1; i <= iterations; ++i) {
        f.ExecuteR2c(plan.Forward, buf, buf);
        ParallelRows(h, threads, [&](int r) {
            double* b = buf + static_cast<std::size_t>(r) * pitch;
            const double* d = hw.Values.data() + static_cast<std::size_t>(r) * half;
            for (int k = 0; k < half; ++k) {
                b[2 * k] *= d[k];
                b[2 * k + 1] *= d[k];
            }
        });
        f.ExecuteC2r(plan.Backward, buf, buf);
        if (i == iterations && (flags & 2) != 0) break;
        ParallelRows(maskH, threads, [&](int r) {
            const std::uint8_t* m = mask[r];
            const double* rr = refPart[r];
            double* b = buf + static_cast<std::size_t>(r) * pitch;
            for (int c = 0; c < maskW; ++c)
                if (m[c] != 0) b[c] = rr[c];
        });
    }
    ParallelRows(h, threads, [&](int r) {
        const double* b = buf + static_cast<std::size_t>(r) * pitch;
        std::copy(b, b + w, field[r]);
    });
}

// The projection as real transforms, where that gives the complex computation's result to
// rounding: a real field and reference with flags bit 1 (Re alone; the window's mirror image
// matters only for an imaginary part handed out after the last inverse, flags bit 2), or a
// window equal to its mirror image without flags bit 1 (Re and Im are then projected on their
// own, the window mixing nothing between them). False, z unchanged, otherwise.
bool FftwProjectReal(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                     const TByteMask& mask, int maskW, int maskH, int iterations, int flags, int threads) {
    const bool realField = (flags & 1) != 0 && RealProblem(z, ref, mask, maskW, maskH, threads);
    if ((flags & 1) != 0 && !realField) return false;
    const THalfWindow hw = MakeHalfWindow(window, threads);
    if (!hw.Symmetric && (!realField || (flags & 2) != 0)) return false;
    TFftwBinding& f = Fftw();
    const int w = z.Re.width();
    const int h = z.Re.height();
    TPlanEntry plan;
    if (!GetFftwPlan(TPlanKind::Real, w, h, threads, plan)) return false;
    TWorkBuffer work(f, static_cast<std::size_t>(h) * 2 * (static_cast<std::size_t>(w) / 2 + 1));
    double* buf = work.Data();
    if (!buf) return false;
    ProjectRealField(z.Re, ref.Re, mask, maskW, maskH, hw, plan, buf, iterations, flags, threads);
    if (!realField)
        ProjectRealField(z.Im, ref.Im, mask, maskW, maskH, hw, plan, buf, iterations, flags, threads);
    return true;
}

// Complex data: one interleaved buffer for all iterations, the scaling folded into the window.
bool FftwProjectComplex(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                        const TByteMask& mask, int maskW, int maskH, int iterations, int flags, int threads) {
    TFftwBinding& f = Fftw();
    const int w = z.Re.width();
    const int h = z.Re.height();
    TPlanEntry plan;
    if (!GetFftwPlan(TPlanKind::Interleaved, w, h, threads, plan)) return false;
    const std::int64_t n = static_cast<std::int64_t>(w) * h;
    TWorkBuffer work(f, static_cast<std::size_t>(n) * 2);
    double* buf = work.Data();
    if (!buf) return false;
    const double scale = 1.0 / static_cast<double>(n);
    const double* re = z.Re.data();
    const double* im = z.Im.data();
    const double* win = window.data();
    ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t k = b; k < e; ++k) {
            buf[2 * k] = re[k];
            buf[2 * k + 1] = im[k];
        }
    });
    for (int i = 1; i <= iterations; ++i) {
        f.ExecuteDft(plan.Forward, buf, buf);
        ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t k = b; k < e; ++k) {
                const double s = win[k] * scale;
                buf[2 * k] *= s;
                buf[2 * k + 1] *= s;
            }
        });
        f.ExecuteDft(plan.Backward, buf, buf);
        if (i == iterations && (flags & 2) != 0) break;
        if ((flags & 1) != 0) {
            ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t k = b; k < e; ++k) buf[2 * k + 1] = 0.0;
            });
        }
        ParallelRows(maskH, threads, [&](int r) {
            const std::uint8_t* m = mask[r];
            const double* rr = ref.Re[r];
            const double* ri = ref.Im[r];
            double* b = buf + 2 * static_cast<std::size_t>(r) * w;
            for (int c = 0; c < maskW; ++c) {
                if (m[c] != 0) {
                    b[2 * c] = rr[c];
                    b[2 * c + 1] = ri[c];
                }
            }
        });
    }
    double* ore = z.Re.data();
    double* oim = z.Im.data();
    ParallelRange(n, threads, CopyMinChunk, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t k = b; k < e; ++k) {
            ore[k] = buf[2 * k];
            oim[k] = buf[2 * k + 1];
        }
    });
    return true;
}

// The projection with FFTW, without leaving its buffers between the transforms; false (z
// unchanged) when FFTW cannot plan the size or give a buffer.
bool FftwProject(TComplexImage& z, const TDoubleImage& window, const TComplexImage& ref,
                 const TByteMask& mask, int maskW, int maskH, int iterations, int flags) {
    int threads = DefaultFftThreads();
    if (ElementCount(z) < ThreadMinElements) threads = 1;
    if (FftwProjectReal(z, window, ref, mask, maskW, maskH, iterations, flags, threads)) return true;
    return FftwProjectComplex(z, window, ref, mask, maskW, maskH, iterations, flags, threads);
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

// One worker of a parallel pass: its share of the lines, run as one part on the process's
// workers; it keeps what went wrong for the caller to raise.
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

    TComplexImage& Image;
    bool Columns;
    bool Inverse;
    int Start;
    int Step;
    bool Failed = false;
    std::string ErrorText;

  private:
    const TLineTables& tables_;
    const std::function<void(int)>& hook_;
    std::atomic<int>* next_;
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
    RunParts(workers, [&](int i) { pool[static_cast<std::size_t>(i)]->Execute(); });
    // Every worker has finished before anything is raised; the lowest-numbered failure wins.
    std::string error;
    bool failed = false;
    for (auto& w : pool) {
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

// The projection may run inside FFTW's buffers unless single transforms of the size have been
// given to the GPU (then each transform keeps going there, as the decision table says).
bool FusedProjectAllowed(int w, int h) {
    if (!FftwUsableNow()) return false;
    const bool gpuSize = GpuForLargeArrays && static_cast<std::int64_t>(w) * h >= GpuMinElements &&
                         GpuAvailable() && GpuFftSupported(w) && GpuFftSupported(h);
    return !gpuSize || (GetFftDecision(w, h, false) != 2 && GetFftDecision(w, h, true) != 2);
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
    // The processors this thread may run on (taskset, cgroup cpusets): more threads than those
    // only take turns on them.
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    // An evaluation running beside others takes its share only, and a transform inside a
    // parallel loop's band runs on its thread alone.
    return std::clamp(std::min(n, ParallelThreadLimit()), 1, 16);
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
    if (ValidComplexImage(z)) {
        CheckProjectArguments(z, window, ref, mask, maskW, maskH);
        if (FusedProjectAllowed(z.Re.width(), z.Re.height()) &&
            FftwProject(z, window, ref, mask, maskW, maskH, iterations, flags))
            return;
    }
    // Transform by transform: the own radix-2 engine, or a size whose transforms the GPU does.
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

bool FftwPlanMeasured(int width, int height, int threads) {
    TFftwBinding& f = Fftw();
    std::lock_guard<std::mutex> g(f.Lock);
    TPlanEntry e;
    return FindPlanLocked(f, TPlanKind::Interleaved, width, height, threads, e) && e.Measured;
}

bool WaitForFftwMeasuring(double timeoutMs) {
    TFftwBinding& f = Fftw();
    const double end = ElapsedMs() + timeoutMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(f.Lock);
            if (f.ToMeasure.empty() && !f.Measuring) return true;
        }
        if (ElapsedMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ForgetFftwWisdom() {
    if (!FftwAvailable()) return;
    TFftwBinding& f = Fftw();
    std::lock_guard<std::mutex> planner(f.PlannerLock);
    if (f.ForgetWisdom) f.ForgetWisdom();
}

}  // namespace vexo
