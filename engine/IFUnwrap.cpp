/*
 * Recovers a continuous phase from one known only modulo 2 pi. UnwrapPhase rates every mask cell
 * by its modulation and the evenness of the steps around it, then grows each 4-connected area from
 * its best cell, with the max-heap handing out the best border cell next. Only afterwards does it
 * mark neighbours left more than pi apart and call CountResidues on the wrapped input.
 * UnwrapSmallSteps is a shortcut for phases without large steps. Rating, step checks and residue
 * counts run on bands of rows, while the fill is sequential because each cell builds on cells
 * already unwrapped.
 */
#include "IFUnwrap.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "VexoParallel.h"
#include "VexoTypes.h"

namespace vexo {

// Moves smaller parents down into a hole and writes the new entry once, where the hole stops. The
// strict comparison leaves an equal parent in place, so the order of ties depends on the order of
// pushes. Capacity goes from 0 to 1024 and then doubles; Count, not the array size, gives the
// number of entries.
void HeapPush(THeap& heap, double key, int value) {
    if (heap.Count == static_cast<int>(heap.Keys.size())) {
        const std::size_t len = std::max<std::size_t>(2 * heap.Keys.size(), 1024);
        heap.Keys.resize(len);
        heap.Values.resize(len);
    }
    int i = heap.Count++;
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (key > heap.Keys[parent]) {
            heap.Keys[i] = heap.Keys[parent];
            heap.Values[i] = heap.Values[parent];
            i = parent;
        } else {
            break;
        }
    }
    heap.Keys[i] = key;
    heap.Values[i] = value;
}

// Takes the root, then lets the hole sink along the larger child until the former last entry fits.
// With two equal children the left one moves up. The arrays keep their length, so later pushes
// reuse the freed slots.
int HeapPop(THeap& heap) {
    const int result = heap.Values[0];
    --heap.Count;
    if (heap.Count == 0) return result;
    const double lastKey = heap.Keys[heap.Count];
    const int lastValue = heap.Values[heap.Count];
    int i = 0;
    int child = 1;
    while (child < heap.Count) {
        if (child + 1 < heap.Count && heap.Keys[child] < heap.Keys[child + 1]) ++child;
        if (lastKey >= heap.Keys[child]) break;
        heap.Keys[i] = heap.Keys[child];
        heap.Values[i] = heap.Values[child];
        i = child;
        child = 2 * i + 1;
    }
    heap.Keys[i] = lastKey;
    heap.Values[i] = lastValue;
    return result;
}

namespace {

// Spread of wrapped differences; the variance and its root are single precision by design.
double Spread(double sum, double sumSq, int count) {
    if (count < 2) return 0.0;
    const double mean = sum / count;
    // Rounding can bring this difference slightly below zero for equal steps, and its root would
    // then be NaN.
    const double var = std::max(0.0, sumSq / count - mean * mean);
    return static_cast<double>(std::sqrt(static_cast<float>(var)));
}

// Measures how much the wrapped steps vary, not how large they are, so an even tilt costs no
// quality. The window holds up to nine vertical and nine horizontal pairs, and a pair counts only
// with both ends in the mask. The limits h - 2 and w - 2 keep the second cell of a pair inside the
// image; a corner cell gets at most four pairs of each kind.
double CellQuality(const TDoubleImage& phase, const TDoubleImage& modulation, const TByteMask& mask, int r,
                   int c) {
    const int h = phase.height();
    const int w = phase.width();
    double s = 0, s2 = 0;
    int n = 0;
    for (int i = std::max(r - 1, 0); i <= std::min(r + 1, h - 2); ++i)
        for (int j = std::max(c - 1, 0); j <= std::min(c + 1, w - 1); ++j)
            if (mask[i][j] && mask[i + 1][j]) {
                const double d = WrapPhase(phase[i + 1][j] - phase[i][j]);
                s += d;
                s2 += d * d;
                ++n;
            }
    const double dv = Spread(s, s2, n);
    s = s2 = 0;
    n = 0;
    for (int i = std::max(r - 1, 0); i <= std::min(r + 1, h - 1); ++i)
        for (int j = std::max(c - 1, 0); j <= std::min(c + 1, w - 2); ++j)
            if (mask[i][j] && mask[i][j + 1]) {
                const double d = WrapPhase(phase[i][j + 1] - phase[i][j]);
                s += d;
                s2 += d * d;
                ++n;
            }
    const double dh = Spread(s, s2, n);
    // With modulation 1, no spread gives 1, and spreads summing to 1 give 1 / 4. The floor of 1e-6
    // keeps a cell with modulation 0 above zero, so the spread still ranks it.
    return std::max(modulation[r][c], 1e-6) / (3.0 * (dv + dh) + 1.0);
}

}  // namespace

// The outputs are cleared before the inputs are read, so they must be separate objects from them.
// Differing shapes also return false, with empty images and zero counts.
bool UnwrapPhase(const TDoubleImage& phase, const TDoubleImage& modulation, const TByteMask& mask,
                 TDoubleImage& unwrapped, TByteMask& jumpMask, int& jumpPixels, int& residues, int& regions) {
    unwrapped.clear();
    jumpMask.clear();
    jumpPixels = residues = regions = 0;
    const int h = phase.height();
    if (h == 0) return false;
    const int w = phase.width();
    const bool shapesAgree = mask.sameShape(phase) && modulation.sameShape(phase);
    if (!shapesAgree) return false;

    const std::size_t cells = static_cast<std::size_t>(w) * h;
    // The quality of every cell depends on its neighbourhood alone: rows run side by side.
    std::vector<double> quality(cells, 0.0);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < w; ++c)
                if (mask[r][c])
                    quality[static_cast<std::size_t>(r) * w + c] = CellQuality(phase, modulation, mask, r, c);
    });
    // The first seed: the best mask cell, the earliest one on ties.
    int n = 0, first = -1;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (!mask[r][c]) continue;
            const int cell = r * w + c;
            if (first < 0 || quality[cell] > quality[first]) first = cell;
            ++n;
        }
    if (n == 0) return false;

    unwrapped.assign(w, h, 0.0);
    jumpMask.assign(w, h, 0);

    // 0 is untouched, 1 waits in the heap, 2 is unwrapped. A cell becomes 1 as soon as it is
    // pushed, so it enters the heap once and done reaches n exactly.
    std::vector<std::uint8_t> state(cells, 0);
    THeap heap;
    int done = 0;
    // Seeds of further regions in the order a full scan would choose them: the cells left after
    // the first region, highest quality first, the earliest cell on ties (one sorted pass
    // instead of a whole-image scan per region; most phases have one region only).
    std::vector<int> order;
    std::size_t nextSeed = 0;
    const int dx[4] = {1, -1, 0, 0};
    const int dy[4] = {0, 0, 1, -1};
    while (done < n) {
        int seed = first;
        if (regions > 0) {
            if (order.empty()) {
                order.reserve(static_cast<std::size_t>(n - done));
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c)
                        if (mask[r][c] && state[static_cast<std::size_t>(r) * w + c] == 0)
                            order.push_back(r * w + c);
                std::stable_sort(order.begin(), order.end(),
                                 [&](int a, int b) { return quality[a] > quality[b]; });
            }
            while (state[order[nextSeed]] != 0) ++nextSeed;
            seed = order[nextSeed];
        }
        ++regions;
        HeapPush(heap, quality[seed], seed);
        state[seed] = 1;
        while (heap.Count > 0) {
            const int cell = HeapPop(heap);
            const int y = cell / w;
            const int x = cell % w;
            int best = -1;
            double bestQ = 0;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int nb = ny * w + nx;
                if (state[nb] != 2) continue;
                if (best < 0 || quality[nb] > bestQ) {
                    best = nb;
                    bestQ = quality[nb];
                }
            }
            // Only a seed has no unwrapped neighbour, and it keeps its wrapped value. Other cells
            // add the wrapped step from their best neighbour: from 3.0 to a wrapped -3.0 the
            // difference -6.0 becomes about 0.283, giving 3.283.
            if (best < 0) {
                unwrapped[y][x] = phase[y][x];
            } else {
                const int by = best / w, bx = best % w;
                unwrapped[y][x] = unwrapped[by][bx] + WrapPhase(phase[y][x] - phase[by][bx]);
            }
            state[cell] = 2;
            ++done;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int nb = ny * w + nx;
                if (!mask[ny][nx] || state[nb] != 0) continue;
                HeapPush(heap, quality[nb], nb);
                state[nb] = 1;
            }
        }
    }

    // The fill fixes each cell from one neighbour, so two touching cells reached along different
    // paths can end up a multiple of 2 pi off their wrapped step. Looking right and down visits
    // each pair once.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!mask[y][x]) continue;
            if (x + 1 < w && mask[y][x + 1] && std::fabs(unwrapped[y][x + 1] - unwrapped[y][x]) > M_PI) {
                jumpMask[y][x] = 1;
                jumpMask[y][x + 1] = 1;
            }
            if (y + 1 < h && mask[y + 1][x] && std::fabs(unwrapped[y + 1][x] - unwrapped[y][x]) > M_PI) {
                jumpMask[y][x] = 1;
                jumpMask[y + 1][x] = 1;
            }
        }
    // Counts marked cells, not pairs: a cell that belongs to two jumps counts once.
    jumpPixels = static_cast<int>(std::count(jumpMask.begin(), jumpMask.end(), 1));
    residues = CountResidues(phase, mask);
    return true;
}

bool UnwrapSmallSteps(const TDoubleImage& phase, const TByteMask& mask, TDoubleImage& unwrapped,
                      TByteMask& jumpMask) {
    const int h = phase.height();
    if (h == 0 || !mask.sameShape(phase)) return false;
    const int w = phase.width();
    // Per row: 1 when it has a mask cell, 2 when a step from it (right or down) is too large.
    std::vector<std::uint8_t> rowState(static_cast<std::size_t>(h), 0);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            std::uint8_t state = 0;
            const std::uint8_t* m = mask[r];
            const double* p = phase[r];
            const std::uint8_t* mDown = r + 1 < h ? mask[r + 1] : nullptr;
            const double* pDown = r + 1 < h ? phase[r + 1] : nullptr;
            for (int c = 0; c < w; ++c) {
                if (!m[c]) continue;
                state |= 1;
                // The negated comparison also catches NaN, for which a plain >= would be false. A
                // step of exactly kSmallPhaseStep is refused too. The two values are bits, so a
                // row can hold 3.
                if (c + 1 < w && m[c + 1] && !(std::fabs(p[c + 1] - p[c]) < kSmallPhaseStep)) state |= 2;
                if (mDown && mDown[c] && !(std::fabs(pDown[c] - p[c]) < kSmallPhaseStep)) state |= 2;
            }
            rowState[static_cast<std::size_t>(r)] = state;
        }
    });
    bool any = false;
    for (std::uint8_t s : rowState) {
        if (s & 2) return false;
        any = any || (s & 1);
    }
    if (!any) return false;
    unwrapped.assign(w, h, 0.0);
    jumpMask.assign(w, h, 0);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < w; ++c)
                if (mask[r][c]) unwrapped[r][c] = phase[r][c];
    });
    return true;
}

int CountResidues(const TDoubleImage& phase, const TByteMask& mask) {
    const int h = phase.height();
    if (h == 0 || !mask.sameShape(phase)) return 0;
    const int w = phase.width();
    std::vector<int> perRow(static_cast<std::size_t>(h), 0);
    ParallelRows(h - 1, static_cast<std::size_t>(w), [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            int count = 0;
            for (int j = 0; j + 1 < w; ++j) {
                if (!(mask[i][j] && mask[i][j + 1] && mask[i + 1][j] && mask[i + 1][j + 1])) continue;
                // Around a closed block the plain differences cancel, so the wrapped ones sum to a
                // multiple of 2 pi and pi separates zero from the rest. Phases 0, pi/2, pi, -pi/2
                // in loop order give four steps of pi/2, hence 2 pi: a residue.
                const double s = WrapPhase(phase[i][j + 1] - phase[i][j]) +
                                 WrapPhase(phase[i + 1][j + 1] - phase[i][j + 1]) +
                                 WrapPhase(phase[i + 1][j] - phase[i + 1][j + 1]) +
                                 WrapPhase(phase[i][j] - phase[i + 1][j]);
                if (std::fabs(s) > M_PI) ++count;
            }
            perRow[static_cast<std::size_t>(i)] = count;
        }
    });
    int count = 0;
    for (int c : perRow) count += c;
    return count;
}

}  // namespace vexo
