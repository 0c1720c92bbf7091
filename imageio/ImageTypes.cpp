#include "ImageTypes.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vexo {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Idle blocks kept at most, in total, and the largest block kept: work images of an evaluation
// are tens of megabytes; a camera frame is not kept when it is freed.
constexpr std::size_t kIdleLimitBytes = std::size_t(256) << 20;
constexpr std::size_t kLargestKeptBytes = std::size_t(64) << 20;

struct TIdleBlock {
    void* Data;
    std::size_t Bytes;
};

struct TBlockCache {
    std::mutex Lock;
    std::vector<TIdleBlock> Idle;  // oldest first
    std::size_t IdleBytes = 0;
};

// Never destroyed: images in static storage may be freed after it would have been.
TBlockCache& BlockCache() {
    static TBlockCache* cache = new TBlockCache;
    return *cache;
}

}  // namespace

void* AllocImageBlock(std::size_t bytes) {
    TBlockCache& c = BlockCache();
    {
        std::lock_guard<std::mutex> guard(c.Lock);
        for (std::size_t i = c.Idle.size(); i-- > 0;) {
            if (c.Idle[i].Bytes != bytes) continue;
            void* p = c.Idle[i].Data;
            c.Idle.erase(c.Idle.begin() + static_cast<std::ptrdiff_t>(i));
            c.IdleBytes -= bytes;
            return p;
        }
    }
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (!p) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void FreeImageBlock(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes > kLargestKeptBytes) {
        std::free(p);
        return;
    }
    TBlockCache& c = BlockCache();
    std::lock_guard<std::mutex> guard(c.Lock);
    try {
        c.Idle.push_back({p, bytes});
    } catch (...) {
        std::free(p);
        return;
    }
    c.IdleBytes += bytes;
    while (c.IdleBytes > kIdleLimitBytes) {
        c.IdleBytes -= c.Idle.front().Bytes;
        std::free(c.Idle.front().Data);
        c.Idle.erase(c.Idle.begin());
    }
}

void AllocDoubleImage(TDoubleImage& img, int width, int height, double value) {
    img.assign(width, height, value);
}

void InitDoubleImage(TDoubleImage& img, int width, int height, double value) {
    img.assign(width, height, value);
}

}  // namespace vexo
