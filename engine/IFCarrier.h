// Carrier-fringe phase extraction by the Fourier-transform method (Takeda): crop and bin the
// pupil, find the carrier peak, extrapolate the fringes beyond the rim (Gerchberg), cut out one
// sideband with a raised-cosine window and transform back. A second pass demodulates with a
// smooth model of the first phase. The modulation mask is shared with the PSI method.
#pragma once

#include <vector>

#include "IFFFT.h"
#include "IFModel.h"
#include "ImageTypes.h"

namespace vexo {

// 1 up to 0.75 L, raised cosine down to 0 at L.
double CarrierTaper(double d, double l);

// The pupil's crop in the image binned so that its diameter is at most max(64, MaxPupilPx),
// shared by the carrier and the PSI phase: sets BinFactor, CropX/Y, PupilX/Y/R, PupilMask (the
// disc with 0.7 px margins at the rim and the shadow) and Mask (PupilMask less the EdgeMaskPct
// margins). False with Error "pupil outside the image" for a centre that is not finite or a crop
// narrower than 16 binned pixels. The caller has checked the radius.
bool PupilCrop(TIFPhaseResult& res, int imageWidth, int imageHeight, const TIFPupilInfo& pupil,
               const TIFOptics& optics, const TIFAnalysisOptions& options);

void ExtractCarrierPhase(TIFPhaseResult& res, const TDoubleImage& img, double saturation,
                         const TIFPupilInfo& pupil, const TIFOptics& optics,
                         const TIFAnalysisOptions& options);
// Model: crop-sized smooth phase at the PupilMask cells.
void RefineCarrierPhase(TIFPhaseResult& res, const TDoubleImage& model, const TIFAnalysisOptions& options);
// Replaces every image (all of one shape) by its sums over three boxes of 2 half + 1 cells in
// each direction around each cell, clipped at the borders: rows first, then columns. The
// refinement's window; results do not depend on the number of threads.
void WindowSums(std::vector<TDoubleImage>& images, int half);
// Clears Mask cells whose modulation is below frac times the median modulation over refMask.
void ApplyModulationMask(TIFPhaseResult& res, const TByteMask& refMask, double frac);
// Median power of the spectrum away from zero frequency and both sidebands (0: too few samples).
double SpectrumNoiseFloor(const TComplexImage& s, int n, int kx, int ky, double rDc, double rExcl);
// Radius inside which frac of the sideband's excess energy lies.
double SidebandEnergyRadius(const TComplexImage& s, int n, int kx, int ky, double l, double floor,
                            double frac);

}  // namespace vexo
