// Phase of a phase-shifted series (PSI): the same fringe pattern recorded in M >= 3 frames with
// the reference phase stepped between them. Entered steps are used as they are (Hariharan's
// five-frame formula for five 90-degree steps, a per-pixel least-squares sinusoid otherwise);
// steps not entered are estimated by the advanced iterative algorithm (AIA), which alternates
// per-pixel phase fits with per-frame step fits on a subsample of the pupil. The AIA also runs
// when every step is entered, to report how well the measured steps match them.
//
// Pixel model: I_i = A + B cos(phi + delta_i) = a0 + a1 cos delta_i + a2 sin delta_i with
// a0 = A, a1 = B cos phi, a2 = -B sin phi.
#pragma once

#include <functional>
#include <vector>

#include "IFModel.h"
#include "IFPupil.h"
#include "ImageTypes.h"

namespace vexo {

// Wrapped phase, modulation, masks, step figures and noise of the series. Frames are full
// camera frames of one size; Saturation the full-scale value of the first frame's item (<= 0:
// none); StepsDeg one entry per frame in degrees, NaN (or a missing entry) where not entered;
// Pupil the series outline in camera pixels. Res.Valid false with Res.Error on failure.
void ComputePsiPhase(TIFPhaseResult& res, const std::vector<const TDoubleImage*>& frames, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options);
void ComputePsiPhase(TIFPhaseResult& res, const std::vector<TDoubleImage>& frames, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options);

// Frame K of a series for ComputePsiPhase, asked for once per frame in order: the frame itself,
// or a copy made in Scratch (which the next request may reuse), or null when there is none.
using TPsiFrameSource = std::function<const TDoubleImage*(int k, TDoubleImage& scratch)>;
// The same from FrameCount frames fetched one at a time, so that a frame prepared for the phase
// (stripes removed) need not be kept while the others are prepared.
void ComputePsiPhase(TIFPhaseResult& res, int frameCount, const TPsiFrameSource& source, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options);

// The AIA on Samples (one vector of P samples per frame). Deltas (radians, one per frame) is
// the starting guess and receives the estimate relative to frame 0; Iterations the rounds
// started. True when the steps converged.
bool EstimatePsiSteps(const std::vector<TDoubleVector>& samples, TDoubleVector& deltas, int& iterations);

// Inverse of the normal matrix sum v v^T, v = (1, cos delta, sin delta); false when the steps
// do not determine the three coefficients.
bool InverseNormalMatrix(const TDoubleVector& deltas, T3x3Matrix& inv);

// Least-squares (a0, a1, a2) of sample p over all frames, with Inv from InverseNormalMatrix.
void FitPixelSinusoid(const std::vector<TDoubleVector>& samples, int p, const TDoubleVector& deltas,
                      const T3x3Matrix& inv, double& a0, double& a1, double& a2);

}  // namespace vexo
