/*
 * Checks that loop work is cut into the expected number of parts, that nested and concurrent calls
 * finish, and that exceptions come back to the caller. The ParallelFor and ParallelRows tests set
 * a thread limit for their scope with TParallelLimit, run a body that bumps counters, and compare
 * the totals after the call returns, which relies on the call waiting for its parts. The tests
 * that could deadlock run inside WithinSeconds, so a hang becomes a failed run instead of a
 * stalled one.
 */
#include "VexoParallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vexo;

TEST(ParallelFor, EveryIndexOnceWhateverTheLimit) {
    ASSERT_GE(UsableProcessorCount(), 1);
    struct TCase {
        int count, minPerPart, limit;
    };
    const TCase cases[] = {{0, 1, 4},      {1, 1, 4},    {7, 1, 3}, {1000, 1, 8},
                           {1000, 300, 8}, {1000, 1, 1}, {5, 10, 8}};
    for (const TCase& c : cases) {
        TParallelLimit limit(c.limit);
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
        std::atomic<int> parts{0};
        ParallelFor(c.count, c.minPerPart, [&](int b, int e) {
            ++parts;
            EXPECT_LT(b, e);
            for (int i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
        // Expected split: the limit caps the parts, minPerPart keeps each from getting too small,
        // and a non-empty loop has at least one. 1000 items with 300 per part under limit 8 give
        // 3, since 1000 / 300 is 3; 5 items with 10 per part give 0, raised to 1.
        const int most = c.count == 0 ? 0 : std::max(1, std::min(c.limit, c.count / c.minPerPart));
        EXPECT_EQ(parts.load(), most) << c.count << " " << c.minPerPart << " " << c.limit;
    }
}

TEST(ParallelFor, NestedLoopsRunInPlaceAndLimitsAreRestored) {
    const int outer = ParallelThreadLimit();
    {
        TParallelLimit limit(3);
        EXPECT_EQ(ParallelThreadLimit(), 3);
        std::atomic<int> nestedParts{0};
        std::atomic<bool> nestedLimitOne{true};
        ParallelFor(3, 1, [&](int, int) {
            if (ParallelThreadLimit() != 1) nestedLimitOne = false;
            // Inside a part the limit reads 1, so the inner loop stays whole: three outer parts
            // add 3 here, not 300.
            ParallelFor(100, 1, [&](int, int) { ++nestedParts; });
        });
        EXPECT_TRUE(nestedLimitOne.load());
        EXPECT_EQ(nestedParts.load(), 3) << "each inner loop ran as one part";
        EXPECT_EQ(ParallelThreadLimit(), 3);
    }
    EXPECT_EQ(ParallelThreadLimit(), outer);
}

TEST(ParallelFor, FirstFailingPartIsRaisedAfterAllFinished) {
    TParallelLimit limit(4);
    std::atomic<int> finished{0};
    try {
        ParallelFor(4, 1, [&](int b, int) {
            // Parts 1 to 3 throw at once while part 0 still sleeps. The caller must get the
            // exception of the lowest failing part, whichever threw first in time, and not before
            // part 0 has counted itself, so finished reaches 4.
            if (b >= 1) {
                ++finished;
                throw std::runtime_error("part " + std::to_string(b));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 1");
    }
    EXPECT_EQ(finished.load(), 4);
}

TEST(ParallelRows, SmallImagesStayOnOneThread) {
    TParallelLimit limit(8);
    int parts = 0;
    ParallelRows(100, 100, [&](int b, int e) {
        ++parts;
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 100);
    });
    EXPECT_EQ(parts, 1);
    std::atomic<int> big{0};
    ParallelRows(4000, 6000, [&](int, int) { ++big; });
    EXPECT_EQ(big.load(), 8);
}

// Runs f on a thread of its own and ends the test program when it does not come back: a
// deadlock would otherwise hang the whole test run.
template <class F>
void WithinSeconds(int seconds, F f) {
    // Shared with the thread by value, so both sides own the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, f] {
        f();
        done->store(true);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done->load()) {
        ADD_FAILURE() << "did not finish within " << seconds << " s";
        std::fflush(nullptr);
        // A stuck thread cannot be joined, and destroying a joinable std::thread would call
        // terminate. _Exit runs no destructors and need not flush streams, hence the fflush before
        // it.
        std::_Exit(1);
    }
    t.join();
}

TEST(RunParts, PartsOfOneCallRunAtTheSameTime) {
    if (UsableProcessorCount() < 4) GTEST_SKIP() << "fewer than 4 processors to run on";
    WithinSeconds(30, [] {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        RunParts(4, [&](int) {
            std::unique_lock<std::mutex> g(m);
            ++arrived;
            cv.notify_all();
            // Every part waits for the other three: only four threads at once get through.
            cv.wait(g, [&] { return arrived == 4; });
        });
        EXPECT_EQ(arrived, 4);
    });
}

TEST(RunParts, NestedAndSideBySideCallsAllFinish) {
    WithinSeconds(60, [] {
        constexpr int kCallers = 4, kRounds = 200, kOuter = 8, kInner = 3;
        std::atomic<int> inner{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                TParallelLimit limit(4);
                for (int r = 0; r < kRounds; ++r) {
                    ParallelFor(kOuter, 1, [&](int b, int e) {
                        for (int i = b; i < e; ++i) RunParts(kInner, [&](int) { ++inner; });
                    });
                }
            });
        }
        for (std::thread& t : callers) t.join();
        // 4 callers x 200 rounds x 8 outer x 3 inner steps make 19200; a lost or repeated part
        // changes the total.
        EXPECT_EQ(inner.load(), kCallers * kRounds * kOuter * kInner);
    });
}
