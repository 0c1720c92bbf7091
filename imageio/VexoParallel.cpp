#include "VexoParallel.h"

#include <sched.h>

#include <algorithm>
#include <exception>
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
    const auto run = [&](int i) {
        try {
            body(bound(i), bound(i + 1));
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(parts - 1));
    for (int i = 1; i < parts; ++i) {
        try {
            workers.emplace_back([&run, i] {
                t_limit = 1;
                run(i);
            });
        } catch (const std::system_error&) {
            // No thread to be had: this part in the calling thread, without nesting.
            const int saved = t_limit;
            t_limit = 1;
            run(i);
            t_limit = saved;
        }
    }
    {
        const int saved = t_limit;
        t_limit = 1;
        run(0);
        t_limit = saved;
    }
    for (std::thread& t : workers) t.join();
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
