// Row-parallel loops over images, on one set of worker threads shared by the whole process.
// Every pass runs on disjoint bands of rows, so each output cell is computed by exactly the
// arithmetic of the single-threaded loop and the results do not depend on the number of
// threads; sums over the whole image are made of per-row (or per-band) partials that the
// caller combines in row order.
#pragma once

#include <cstddef>
#include <functional>

namespace vexo {

// Processors the process may run on (its affinity mask), at least 1.
int UsableProcessorCount();

// Threads a parallel loop started from the calling thread may use: UsableProcessorCount,
// or the limit of the innermost TParallelLimit of this thread. Inside a loop's band it is 1,
// so nested loops run in place instead of multiplying threads.
int ParallelThreadLimit();

// Limits the parallel loops started from this thread while it lives (an evaluation that runs
// beside others takes its share of the processors).
class TParallelLimit {
  public:
    explicit TParallelLimit(int threads);
    ~TParallelLimit();
    TParallelLimit(const TParallelLimit&) = delete;
    TParallelLimit& operator=(const TParallelLimit&) = delete;

  private:
    int saved_;
};

// Runs body(part) for every part in [0, parts) on the process's worker threads, which are
// started once and kept; the calling thread takes parts as well and returns when all have
// finished. Several threads may run parts at the same time (evaluations beside each other);
// a caller never waits for a part nobody has taken, so a part may itself call RunParts.
// Inside a part ParallelThreadLimit is 1. body must not throw.
void RunParts(int parts, const std::function<void(int)>& body);

// Runs body(first, end) over [0, count) cut into at most ParallelThreadLimit() parts of at
// least minPerPart items, on the workers of RunParts. Small counts run in place. An exception
// of a part is raised again after every part has finished (the first one in part order).
void ParallelFor(int count, int minPerPart, const std::function<void(int, int)>& body);

// ParallelFor over the rows of an image of Width x Height cells: bands of at least enough rows
// to hold about 64 K cells each, so small images stay on one thread.
void ParallelRows(int height, std::size_t width, const std::function<void(int, int)>& body);

}  // namespace vexo
