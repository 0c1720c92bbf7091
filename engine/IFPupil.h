// Mirror outline and central shadow of an interferogram: detection on a binned copy, edge
// refinement at (nearly) full resolution, and the small image and geometry routines they
// rest on, which the PSI phase and the stripe removal share.
//
// Positions are (x, y) with x the column and y the row, integer values at pixel centres and
// (0, 0) at the centre of the top-left pixel.
#pragma once

#include <array>

#include "IFModel.h"
#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

// ---- image and geometry primitives ---------------------------------------------------------

// A 3 x 3 matrix stored by rows and a vector of 3.
using T3x3Matrix = std::array<std::array<double, 3>, 3>;
using T3Vector = std::array<double, 3>;

// Median of values[0 .. n-1]; sorts that range ascending in place. NaN for n <= 0.
double MedianOf(double* values, int n);
double MedianOf(TDoubleVector& values, int n);

// Separable mean over 2r + 1 samples, indices clamped to the image (edge samples repeated).
TDoubleImage BoxBlurClamped(const TDoubleImage& img, int radius);
// Separable mean over the window truncated at the border (prefix sums, O(1) per pixel).
TDoubleImage BoxBlurMean(const TDoubleImage& img, int radius);
// BoxBlurMean three times with radius max(1, r): close to a Gaussian.
TDoubleImage BoxBlur3(const TDoubleImage& img, int radius);

// Bilinear sample with the position clamped into the image. An image of one row or one
// column is sampled along its only line; an empty image gives 0.
double SampleImageClamped(const TDoubleImage& img, double x, double y);

// Gaussian elimination with partial pivoting on copies of A and B; false when a pivot's
// magnitude falls below PivotLimit (the pupil code uses 1e-300, the PSI phase 1e-12).
bool Solve3x3(const T3x3Matrix& a, const T3Vector& b, double pivotLimit, T3Vector& x);

// Circle through edge points, robust against points that do not lie on the rim: algebraic
// fit, Gauss-Newton refinement and outlier rejection in four rounds. False when fewer than
// 12 points stay or the fit degenerates; the outputs are then not meaningful.
bool FitCircleRobust(const TDoubleVector& xs, const TDoubleVector& ys, double& cx, double& cy, double& r);

// Otsu's threshold on a subsample (about 400000 samples) between the 0.5 and 99.9 percentiles.
double OtsuThreshold(const TDoubleImage& img);

// Removes a linear brightness gradient fitted to the pixels darker than Threshold (about
// 200000 samples); the level at the image centre is kept. Unchanged when it cannot fit.
void RemoveDarkTilt(TDoubleImage& img, double threshold);

// Mean of values[0 .. n-1] without the lowest and highest fifth; sorts that range in place.
// 0 for n <= 0.
double TrimmedMean(double* values, int n);
double TrimmedMean(TDoubleVector& values, int n);

// ---- outline and shadow detection ------------------------------------------------------------

// Build-time switch: print the intermediate circles ("  [pupil] ...") to standard output.
inline constexpr bool PupilDebugLog = false;

// Fringe period in pixels from the strongest spectral peak, 0 when there are no usable fringes.
// May raise EIFFFTError.
double EstimateFringePeriod(const TDoubleImage& img);

// The largest bright region, its rim measured on rays; Valid, CX, CY, R.
TIFPupilInfo FindBrightDisc(const TDoubleImage& img);

// Img - G, lightly smoothed when b > 2.
TDoubleImage HighPassImage(const TDoubleImage& img, const TDoubleImage& g, int b);

// Local RMS of D over the radius max(b, 4), capped at 1.5 times its 95th percentile.
TDoubleImage LocalRmsImage(const TDoubleImage& d, int b);

// The largest region of strong fringe modulation; Valid, CX, CY, R.
TIFPupilInfo FindModulationDisc(const TDoubleImage& m);

// Re-measures the rim of Pupil on rays across it (sampled 3b + 4 pixels inside and outside);
// Step = median relative brightness step across the rim. Fields other than CX, CY, R are
// Pupil's; the circle stays Pupil's when a pass fails.
TIFPupilInfo RefineRimOnBrightness(const TDoubleImage& img, const TIFPupilInfo& pupil, int b, double obs,
                                   bool extrapolate, double& step);

// Both valid and radii and centres within Tol times the larger radius.
bool PupilsAgree(const TIFPupilInfo& a, const TIFPupilInfo& b, double tol);

// Shadow ratio (0 when none) from the radial brightness profile; Plateau = the level of the
// outer pupil (0 when not measured).
double ObstructionFromProfile(const TDoubleImage& img, const TIFPupilInfo& pupil, double frac, int b,
                              double& plateau);

// The radius that ObstructionFromProfile measures for an ideal dark disc of radius r after
// the blur BoxBlur3(., b).
double BlurredShadowRadius(double r, int b);

// Shadow ratio from the first strong fringe signal on 360 rays; 0 when not measured.
double ObstructionOnRays(const TDoubleImage& d, const TIFPupilInfo& pupil, double o, double a);

// Mirror outline and central shadow of one interferogram in camera pixels; Valid false when
// none is found. KnownObstruction (the optics' ratio, 0 when none) is a hint for the shadow.
// May raise EIFFFTError.
TIFPupilInfo DetectPupil(const TDoubleImage& img, double knownObstruction);

// ---- edge refinement at full resolution --------------------------------------------------

struct TEdgeSearchResult {
    bool Valid = false;
    double CX = 0.0;
    double CY = 0.0;
    double R = 0.0;
    double Score = 0.0;       // best averaged edge step, brightness units
    double Prominence = 0.0;  // Score / median magnitude of the winning profile
};

// Sector-averaged radial brightness step: Profile[k] (k < n - 4) is the step over 2 pixels
// centred at radius rStart + 0.5 (k + 2); Sign +1 for brightness falling outwards, -1 rising.
bool RadialEdgeProfile(const TDoubleImage& img, double cx, double cy, double rStart, int n, int sign,
                       int rays, TDoubleVector& profile);

// The circle with the strongest profile peak in [rLo, rHi] over a grid of centres within
// Search of (cx, cy), spaced Step.
TEdgeSearchResult EdgeSearch(const TDoubleImage& img, double cx, double cy, double rLo, double rHi,
                             double search, double step, int sign, int rays);

// EdgeSearch coarse to fine, starting on Half (half resolution of Full) when it is not empty.
TEdgeSearchResult RefineEdge(const TDoubleImage& full, const TDoubleImage& half, double cx, double cy,
                             double rLo, double rHi, double search, int sign);

// Rim and shadow edge of Pupil (camera pixels) measured again on a copy of at most 1600
// pixels per side; sets ObsDX, ObsDY when the shadow edge is found. Valid when Pupil was.
TIFPupilInfo RefinePupilEdges(const TDoubleImage& img, const TIFPupilInfo& pupil, double knownObstruction);

}  // namespace vexo

// ---- PSI frame registration ----------------------------------------------------------------

namespace vexo {

// The pupil circle measured in one full-resolution frame of a PSI series, starting from the
// series outline Pupil (camera pixels) with the rim refinement on brightness. It only measures:
// the frame is not moved. Valid when the median rim step is at least 10 % of the inner
// brightness and the circle moved at all (an unchanged circle means the refinement failed);
// a valid circle is then measured again on the steepest rim step, which the frame's fringes do
// not pull. Obstruction, ObsDX, ObsDY and Manual are Pupil's. An invalid Pupil gives an
// invalid result.
TIFPupilInfo RegisterFramePupil(const TDoubleImage& frame, const TIFPupilInfo& pupil);

}  // namespace vexo
