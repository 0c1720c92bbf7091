// The mirror outline of a phase-shifted series, found on what distinguishes the mirror from its
// surroundings in such a series: the fringe modulation over the frames.
//
// Positions are camera pixels as in IFPupil.h unless a routine says otherwise.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "IFModel.h"
#include "ImageTypes.h"

namespace vexo {

// The frames of a series binned to at most kSeriesStackSide pixels per side, with what the
// outline search needs from them. A binned coordinate c is the camera coordinate
// (Factor - 1) / 2 + Factor c.
inline constexpr int kSeriesStackSide = 1600;
struct TIFSeriesStack {
    int Factor = 1;
    TDoubleImage Mean;        // mean of the frames: the part that stays
    TDoubleImage Modulation;  // amplitude of the intensity's variation over the frames
};

// Bins every frame once, one at a time (the frames must share one size; an empty stack
// otherwise). Modulation is
// sqrt(2) times the standard deviation of a pixel over the frames: the fringe amplitude B of
// I = A + B cos(phi + delta) for steps spread evenly over a turn, and about 0 where the frames
// agree (the halo around the mirror, the background, the central shadow).
TIFSeriesStack BuildSeriesStack(const std::vector<const TDoubleImage*>& frames);

// The series outline in camera pixels, Valid false when none: the outline detection of a single
// interferogram on the mean frame, or on the modulation image when the fringes do not stop at
// the mean frame's rim (a bright halo around the mirror). Check receives the reason to check the
// outline when the detection stays doubtful (empty otherwise).
TIFPupilInfo DetectSeriesPupil(const TIFSeriesStack& stack, double knownObstruction, std::string& check);

// Whether the modulation of the stack stops at Pupil's rim (camera pixels): the reason to check
// the outline when too few rays see the modulation edge, or when the edge lies far from the
// rim; empty when the outline agrees.
std::string SeriesOutlineCheck(const TIFSeriesStack& stack, const TIFPupilInfo& pupil);

}  // namespace vexo

namespace vexo {

// Where one frame of a series lies relative to the series' first frame, in camera pixels.
// OnStatic tells that it was measured on the structure around the mirror (otherwise on the
// frame's lit area).
struct TIFFrameOffset {
    bool Valid = false;
    bool OnStatic = false;
    double DX = 0.0;
    double DY = 0.0;
};

// The offsets of the frames (all of one size) against frame 0, measured on what does not
// move with the fringes: first the structure around the mirror (an annulus from 1.03 to 1.4
// outline radii: halo, bevel, cell, background texture), correlated with frame 0 to a
// fraction of a pixel, and taken only when the halves of the annulus (left, right, upper,
// lower) and its inner and outer band, each measured on its own, agree on it: a camera that
// moved moves all of them alike, while a halo that changes its brightness and shape with the
// steps (a light source that moves) shows them apart, and such a frame is not measured.
// Where the annulus holds too little structure (a black background), the
// centroid of the frame's lit area, which the fringes do not change as long as their dark
// parts stay well above the background. Frame 0 is valid at (0, 0) when any method measures
// it; a frame that neither method can measure is not valid (a mirror much smaller than the
// outline leaves background inside it and is not measured). Empty for an invalid outline.
// BeforeFrame, when set, is called with k before frame k is measured (progress, stop).
std::vector<TIFFrameOffset> MeasureFrameOffsets(const std::vector<const TDoubleImage*>& frames,
                                                const TIFPupilInfo& outline,
                                                const std::function<void(int k)>& beforeFrame = {});

// The largest distance between the valid offsets (0 when fewer than two are valid).
double LargestFrameShift(const std::vector<TIFFrameOffset>& offsets);

}  // namespace vexo
