// Image, mask and vector types shared by every numeric module.
// Storage is contiguous and row-major; img[row][col] indexes a cell, row 0 is the top row.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace vexo {

// Storage blocks of image data: Bytes is a multiple of 2 MiB, the block is aligned to 2 MiB and
// offered to the kernel as transparent huge pages. A freed block is kept (up to a bound on the
// idle total) for the next request of the same size: a fresh block costs a page fault and a
// zero fill by the kernel for every page, and an evaluation asks for the same few sizes of work
// image over and over.
void* AllocImageBlock(std::size_t bytes);
void FreeImageBlock(void* p, std::size_t bytes) noexcept;

// Allocator of image storage. Camera frames are hundreds of megabytes; with 4 KiB pages most of
// the time to make one goes into page faults while it is first written. Large blocks are
// therefore made by AllocImageBlock.
template <class T>
struct TImageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    TImageAllocator() noexcept = default;
    template <class U>
    TImageAllocator(const TImageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(AllocImageBlock(Rounded(bytes)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage)
            ::operator delete(p);
        else
            FreeImageBlock(p, Rounded(bytes));
    }
    static std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
    // Default-initialises (leaves doubles unwritten) where no value is given; only
    // TArray2D::assignUninitialized relies on it, every other construction passes a value.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const TImageAllocator<U>&) const noexcept {
        return true;
    }
};

// A two-dimensional array with value semantics. Tag keeps types of equal layout apart
// (an image is not a matrix).
template <class T, class Tag = void>
class TArray2D {
  public:
    using value_type = T;

    TArray2D() = default;
    TArray2D(int width, int height, T value = T{}) { assign(width, height, value); }

    void assign(int width, int height, T value = T{}) {
        if (width < 0) width = 0;
        if (height < 0) height = 0;
        width_ = width;
        height_ = height;
        data_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
    }
    // Storage whose cells the caller overwrites all of before reading any (image decoders):
    // no page is touched here, so the decoder's threads write it for the first time.
    void assignUninitialized(int width, int height) {
        if (width < 0) width = 0;
        if (height < 0) height = 0;
        data_.clear();
        data_.shrink_to_fit();
        width_ = width;
        height_ = height;
        data_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }
    void clear() {
        width_ = height_ = 0;
        data_.clear();
        data_.shrink_to_fit();
    }

    int width() const { return height_ > 0 ? width_ : 0; }
    int height() const { return height_; }
    bool empty() const { return height_ == 0; }
    std::size_t size() const { return data_.size(); }

    T* operator[](std::size_t row) { return data_.data() + row * static_cast<std::size_t>(width_); }
    const T* operator[](std::size_t row) const {
        return data_.data() + row * static_cast<std::size_t>(width_);
    }
    T& at(int row, int col) { return data_[static_cast<std::size_t>(row) * width_ + col]; }
    const T& at(int row, int col) const { return data_[static_cast<std::size_t>(row) * width_ + col]; }

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    typename std::vector<T, TImageAllocator<T>>::iterator begin() { return data_.begin(); }
    typename std::vector<T, TImageAllocator<T>>::iterator end() { return data_.end(); }
    typename std::vector<T, TImageAllocator<T>>::const_iterator begin() const { return data_.begin(); }
    typename std::vector<T, TImageAllocator<T>>::const_iterator end() const { return data_.end(); }

    bool sameShape(int width, int height) const { return this->width() == width && height_ == height; }
    template <class U, class G>
    bool sameShape(const TArray2D<U, G>& other) const {
        return sameShape(other.width(), other.height());
    }

    friend bool operator==(const TArray2D& a, const TArray2D& b) {
        return a.width() == b.width() && a.height_ == b.height_ && a.data_ == b.data_;
    }

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<T, TImageAllocator<T>> data_;
};

struct MatrixTag {};

using TDoubleImage = TArray2D<double>;
using TByteMask = TArray2D<std::uint8_t>;
using TDoubleVector = std::vector<double>;

// Img becomes Height rows of Width cells, every cell = Value.
void AllocDoubleImage(TDoubleImage& img, int width, int height, double value);
// Same as AllocDoubleImage; the FITS reader's name for it.
void InitDoubleImage(TDoubleImage& img, int width, int height, double value);
// Length of row 0; 0 when the image has no rows.
inline int ImageWidth(const TDoubleImage& img) { return img.width(); }
inline int ImageHeight(const TDoubleImage& img) { return img.height(); }

}  // namespace vexo
