// Quality-guided phase unwrapping: a flood fill that always continues with the best cell on
// the border of the unwrapped area, then marks remaining discontinuities and counts residues.
#pragma once

#include <vector>

#include "ImageTypes.h"

namespace vexo {

// Binary max-heap of (quality, cell index); arrays grow on demand and never shrink.
struct THeap {
    std::vector<double> Keys;
    std::vector<int> Values;
    int Count = 0;
};

void HeapPush(THeap& heap, double key, int value);
// The value of the entry with the largest key; callers never pop an empty heap.
int HeapPop(THeap& heap);

// Unwraps Phase inside Mask. False only for an empty phase image or an empty mask
// (outputs then empty, counts 0).
bool UnwrapPhase(const TDoubleImage& phase, const TDoubleImage& modulation, const TByteMask& mask,
                 TDoubleImage& unwrapped, TByteMask& jumpMask, int& jumpPixels, int& residues, int& regions);

// The unwrapping of a phase whose steps between 4-neighbours inside Mask all stay below
// kSmallPhaseStep (a residual against a smooth model): every step of the flood fill then
// keeps its wrapped difference, so UnwrapPhase's result is the phase itself (to rounding), with
// no jump and no residue. Unwrapped gets the phase inside Mask and 0 outside, JumpMask zeros.
// False, with the outputs untouched, when a step is larger, the mask is empty or the shapes
// differ: UnwrapPhase then decides.
constexpr double kSmallPhaseStep = 3.0;
bool UnwrapSmallSteps(const TDoubleImage& phase, const TByteMask& mask, TDoubleImage& unwrapped,
                      TByteMask& jumpMask);

// 2 x 2 blocks inside the mask whose wrapped loop sum exceeds pi.
int CountResidues(const TDoubleImage& phase, const TByteMask& mask);

}  // namespace vexo
