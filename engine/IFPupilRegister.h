// The mirror outline of a phase-shifted series, found on what distinguishes the mirror from its
// surroundings in such a series: the fringe modulation over the frames.
//
// Positions are camera pixels as in IFPupil.h unless a routine says otherwise.
#pragma once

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
