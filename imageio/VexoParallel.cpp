#include "VexoParallel.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vexo {

namespace {

// 0 = no limit set on this thread.
thread_local int t_limit = 0;

int CountAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int UsableProcessorCount() {
    // Read once: the mask of the process at its first parallel pass.
    static const int count = CountAffinity();
    return count;
}

int ParallelThreadLimit() { return t_limit > 0 ? t_limit : UsableProcessorCount(); }

TParallelLimit::TParallelLimit(int threads) : saved_(t_limit) { t_limit = std::max(1, threads); }

TParallelLimit::~TParallelLimit() { t_limit = saved_; }

namespace {

// Worker threads kept for the whole process: a pass of a millisecond or two would otherwise
// spend a good part of it starting threads. Every caller's job waits in one queue; workers
// take parts of the oldest job, the caller takes parts of its own until none are left and
// then waits only for the parts workers are running, so nested jobs and jobs of threads
// running beside each other cannot wait on each other. Never destroyed: idle workers wait
// until the process ends.
class TWorkerPool {
  public:
    void Run(int parts, const std::function<void(int)>& body) {
        TJob job;
        job.Body = &body;
        job.Parts = parts;
        int wake = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            jobs_.push_back(&job);
            const int wanted = parts - 1;
            wake = std::min(wanted, idle_);
            StartWorkersLocked(wanted - wake);
        }
        for (int i = 0; i < wake; ++i) work_.notify_one();
        int mine = 0;
        for (;;) {
            int part = 0;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (job.Next >= job.Parts) break;
                part = job.Next++;
                if (job.Next == job.Parts) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
            }
            RunPart(job, part);
            ++mine;
        }
        std::unique_lock<std::mutex> g(lock_);
        job.Finished += mine;
        done_.wait(g, [&] { return job.Finished == job.Parts; });
    }

  private:
    struct TJob {
        const std::function<void(int)>* Body = nullptr;
        int Parts = 0;
        int Next = 0;      // first part not taken, under lock_
        int Finished = 0;  // parts done, under lock_
    };

    static void RunPart(const TJob& job, int part) {
        const int saved = t_limit;
        t_limit = 1;
        (*job.Body)(part);
        t_limit = saved;
    }

    void StartWorkersLocked(int more) {
        const int most = MaxWorkers();
        for (; more > 0 && workers_ < most; --more) {
            try {
                std::thread([this] { WorkerLoop(); }).detach();
            } catch (const std::system_error&) {
                return;  // no more threads to be had: the callers do the remaining parts
            }
            ++workers_;
        }
    }

    // One worker fewer than the processors the process may use: with the callers that makes one
    // thread a processor. More would only take turns, and a part whose worker waits for its turn
    // holds up the caller waiting for it.
    static int MaxWorkers() { return std::clamp(UsableProcessorCount() - 1, 0, 63); }

    void WorkerLoop() {
        t_limit = 1;
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            ++idle_;
            work_.wait(g, [&] { return !jobs_.empty(); });
            --idle_;
            TJob* job = jobs_.front();
            const int part = job->Next++;
            if (job->Next == job->Parts) jobs_.pop_front();
            g.unlock();
            RunPart(*job, part);
            g.lock();
            if (++job->Finished == job->Parts) done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;  // workers wait for parts
    std::condition_variable done_;  // callers wait for their parts to finish
    std::deque<TJob*> jobs_;        // jobs with parts nobody has taken yet, oldest first
    int workers_ = 0;
    int idle_ = 0;  // workers waiting for parts
};

TWorkerPool& WorkerPool() {
    static TWorkerPool* pool = new TWorkerPool;
    return *pool;
}

}  // namespace

void RunParts(int parts, const std::function<void(int)>& body) {
    if (parts <= 0) return;
    if (parts == 1) {
        const int saved = t_limit;
        t_limit = 1;
        body(0);
        t_limit = saved;
        return;
    }
    WorkerPool().Run(parts, body);
}

void ParallelFor(int count, int minPerPart, const std::function<void(int, int)>& body) {
    if (count <= 0) return;
    const int per = std::max(1, minPerPart);
    const int parts = std::min(ParallelThreadLimit(), std::max(1, count / per));
    if (parts <= 1) {
        body(0, count);
        return;
    }
    const auto bound = [&](int i) { return static_cast<int>(static_cast<long long>(count) * i / parts); };
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(parts));
    RunParts(parts, [&](int i) {
        try {
            body(bound(i), bound(i + 1));
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

void ParallelRows(int height, std::size_t width, const std::function<void(int, int)>& body) {
    constexpr std::size_t kCellsPerBand = 65536;
    const std::size_t w = std::max<std::size_t>(width, 1);
    const int rowsPerBand = static_cast<int>(std::max<std::size_t>(1, (kCellsPerBand + w - 1) / w));
    ParallelFor(height, rowsPerBand, body);
}

}  // namespace vexo
