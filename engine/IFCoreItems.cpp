// The items of a set evaluated side by side: each item is independent until the combination,
// so several run at once on their own threads while the calling thread reports the progress.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "IFCore.h"
#include "IFCoreInternal.h"
#include "VexoGpu.h"
#include "VexoParallel.h"

namespace vexo {

namespace {

// Memory an item may take beyond its loaded image while it is read and evaluated (the decoded
// raster, the raw planes, the stripe-free copy and the work images), per pixel.
constexpr double kItemBytesPerPixel = 24.0;
// Memory all items running at once may take together: five camera frames of 24 megapixels
// (about 2.9 GB by the estimate above) fit, on a machine with twice that much or more.
constexpr double kItemsBudgetBytes = 3.0e9;
// The pixels assumed for an item not loaded yet: a large camera frame.
constexpr double kDefaultItemPixels = 6000.0 * 4000.0;

// The item without its pixels: what an evaluation beside others may change.
TIFImageItem ItemFields(const TIFImageItem& item) {
    TIFImageItem f;
    f.File = item.File;
    f.Enabled = item.Enabled;
    f.RotationDeg = item.RotationDeg;
    f.Invert = item.Invert;
    f.PsiStepDeg = item.PsiStepDeg;
    f.Group = item.Group;
    f.Pupil = item.Pupil;
    f.Loaded = item.Loaded;
    f.MaxValue = item.MaxValue;
    f.ChannelUsed = item.ChannelUsed;
    f.Info = item.Info;
    f.Error = item.Error;
    return f;
}

struct TSlotResult {
    TIFItemRun Run;
    bool Loaded = false;  // Work holds a freshly loaded image
    TIFImageItem Work;
};

}  // namespace

int ParallelItemCount(int items, double pixelsPerItem) {
    if (items <= 1) return 1;
    // The GPU library is called from the program's main thread only.
    if (GpuAvailable()) return 1;
    const int cores = UsableProcessorCount();
    const double perItem = std::max(1.0, pixelsPerItem) * kItemBytesPerPixel;
    double budget = kItemsBudgetBytes;
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) budget = std::min(budget, 0.5 * static_cast<double>(pages) * pageSize);
    const int byMemory = static_cast<int>(budget / perItem);
    return std::clamp(std::min({items, cores, byMemory}), 1, items);
}

void EvaluateInterferograms(TIFImageItems& items, const TIntArray& indices, int channel,
                            const TVexoCalibMasters& masters, const TIFOptics& optics,
                            const TIFAnalysisOptions& options, const std::function<void(int)>& current,
                            std::vector<TIFItemRun>& runs) {
    TIFEngineScope scope;
    const int n = static_cast<int>(indices.size());
    runs.assign(static_cast<std::size_t>(n), TIFItemRun{});
    for (int k = 0; k < n; ++k)
        runs[static_cast<std::size_t>(k)].Index = indices[static_cast<std::size_t>(k)];
    if (n == 0) return;

    double pixels = 0.0;
    for (int i : indices)
        if (items[static_cast<std::size_t>(i)].Loaded)
            pixels = std::max(pixels, static_cast<double>(items[static_cast<std::size_t>(i)].Image.size()));
    if (pixels == 0.0) pixels = kDefaultItemPixels;
    const int slots = ParallelItemCount(n, pixels);
    // The processors shared out, rounded up: every item has passes on one thread (reading,
    // unwrapping), during which the others' transforms take up the idle processors.
    const int threadsPerItem = std::max(1, (UsableProcessorCount() + slots - 1) / slots);

    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::vector<TIFItemProgress> progress;
    progress.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) progress.push_back(TIFItemProgress{lock, wake, &stop, {}});
    std::vector<TSlotResult> results(static_cast<std::size_t>(n));
    std::vector<char> finished(static_cast<std::size_t>(n), 0);  // under lock
    std::atomic<int> next{0};

    // One item: read into its own copy when not loaded, evaluated on the caller's image when
    // loaded; nothing of the caller's items is written here. A stop leaves it not done.
    const auto evaluate = [&](int k, bool beside) {
        TSlotResult& r = results[static_cast<std::size_t>(k)];
        const TIFImageItem& item = items[static_cast<std::size_t>(indices[static_cast<std::size_t>(k)])];
        std::optional<TIFItemProgressScope> route;
        std::optional<TParallelLimit> limit;
        if (beside) {
            route.emplace(progress[static_cast<std::size_t>(k)]);
            limit.emplace(threadsPerItem);
        }
        const auto fail = [&r](std::string text) {
            r.Run.Done = true;
            r.Run.Ok = false;
            r.Run.Phase = TIFPhaseResult{};
            r.Run.Wavefront = TIFWavefront{};
            r.Run.Error = std::move(text);
        };
        try {
            // A .wft item's map is small: it is evaluated on a whole copy.
            r.Work = item.Loaded && IsWftFile(item.File) ? item : ItemFields(item);
            if (!item.Loaded) {
                std::string error;
                try {
                    LoadImageItem(error, r.Work, channel, masters);
                } catch (const EIFStopped&) {
                    throw;
                } catch (const std::exception& e) {
                    error = e.what();
                } catch (...) {
                    error = "unknown error while loading";
                }
                r.Loaded = true;
                if (!error.empty()) {
                    r.Work.Loaded = false;
                    r.Work.Error = error;
                    r.Run.LoadError = error;
                    r.Run.Done = true;
                    return;
                }
            }
            const TDoubleImage& source = item.Loaded ? item.Image : r.Work.Image;
            r.Run.Ok = EvaluateInterferogramOf(IsWftFile(item.File) ? r.Work.Image : source, r.Work, optics,
                                               options, r.Run.Phase, r.Run.Wavefront);
            r.Run.Done = true;
        } catch (const EIFStopped&) {
            r.Run.Done = false;
            r.Run.Phase = TIFPhaseResult{};
            r.Run.Wavefront = TIFWavefront{};
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("unknown error");
        }
    };
    const auto worker = [&] {
        for (;;) {
            const int k = next.fetch_add(1);
            if (k >= n) break;
            if (!stop.load()) evaluate(k, true);
            {
                std::lock_guard<std::mutex> guard(lock);
                finished[static_cast<std::size_t>(k)] = 1;
            }
            wake.notify_all();
        }
    };

    int stopAt = n;  // the item shown when the callback asked to stop
    std::vector<std::thread> threads;
    if (slots > 1) {
        for (int s = 0; s < slots; ++s) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    if (threads.empty()) {
        // One at a time in this thread: its CheckStop calls go straight to the callback.
        for (int k = 0; k < n; ++k) {
            if (current) current(k);
            evaluate(k, false);
            if (!results[static_cast<std::size_t>(k)].Run.Done) break;
        }
    } else {
        // Passes the items' reports on in the order of a run one after another: every stage of
        // the first item, then of the next, each as soon as it is there. A stop asked by the
        // callback reaches the running items through their CheckStop calls and counts for the
        // item whose report it answered, as it would in a run in order.
        int cur = 0, shown = -1;
        std::size_t passed = 0;  // reports of item cur passed on
        bool waitFirst = false;
        while (cur < n) {
            bool have = false, done = false;
            std::pair<std::string, double> report;
            {
                std::unique_lock<std::mutex> guard(lock);
                if (waitFirst) wake.wait_for(guard, std::chrono::milliseconds(100));
                const TIFItemProgress& p = progress[static_cast<std::size_t>(cur)];
                done = finished[static_cast<std::size_t>(cur)] != 0;
                if (!stop.load() && passed < p.Reports.size()) {
                    report = p.Reports[passed++];
                    have = true;
                }
            }
            waitFirst = false;
            if (have) {
                if (cur != shown) {
                    shown = cur;
                    if (current) current(cur);
                }
                try {
                    CheckStop(report.first, report.second);
                } catch (const EIFStopped&) {
                    stopAt = cur;
                    stop = true;
                }
                continue;
            }
            if (done) {
                ++cur;
                passed = 0;
            } else {
                waitFirst = true;
            }
        }
        for (std::thread& t : threads) t.join();
    }

    // The serial order decides: the first item not done (or the one shown at the stop) is where
    // a run one after another would have stopped, and no later item has been evaluated then.
    int firstNotDone = stopAt;
    for (int k = 0; k < stopAt; ++k)
        if (!results[static_cast<std::size_t>(k)].Run.Done) {
            firstNotDone = k;
            break;
        }
    for (int k = 0; k < n; ++k) {
        TSlotResult& r = results[static_cast<std::size_t>(k)];
        TIFImageItem& item = items[static_cast<std::size_t>(indices[static_cast<std::size_t>(k)])];
        const bool counts = k < firstNotDone;
        if (r.Loaded) {
            // A freshly read image is kept whatever became of its evaluation.
            const TIFPupilInfo before = item.Pupil;
            item = std::move(r.Work);
            if (!counts) item.Pupil = before;
        } else if (counts && !r.Work.File.empty()) {
            item.Pupil = r.Work.Pupil;
        }
        if (k < firstNotDone) runs[static_cast<std::size_t>(k)] = std::move(r.Run);
        runs[static_cast<std::size_t>(k)].Index = indices[static_cast<std::size_t>(k)];
    }
}

}  // namespace vexo
