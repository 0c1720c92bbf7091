// Operations on wavefront maps shared by the pipeline, the result page and the protocol:
// phase to wavefront on the pupil grid, sampling and hole filling, resampling, Zernike fits,
// removal and synthesis on maps, PV and RMS, the artificial null of a conic mirror, masked
// smoothing, rotation of maps and coefficient vectors, the obstruction estimate, annular
// coefficients, and the optical figures (PSF, MTF, Strehl ratio).
//
// Maps and masks are N x N on the pupil grid: cell (row i, column j) has x = (j + 0.5)/N*2 - 1,
// y = 1 - (i + 0.5)/N*2 (x right, y up, rim at radius 1). A mask cell is valid when non-zero.
// Coefficient vectors follow VexoZernike (ANSI order, unit RMS, nm). Nothing here keeps state
// or raises; failures show in the Boolean results or the Valid flags.
#pragma once

#include "IFModel.h"
#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

// The unwrapped phase as optical path difference (nm) on the pupil grid. Grid side: gridSize
// when above 0 (clamped to 8..512), else 2*round(PupilR) clamped to 64..512. obsDX/obsDY are the
// shadow offsets in units of the pupil radius, image directions (x right, y down). Cells the
// filling of phase holes never reached stay invalid, and so do cells whose sample lies outside the
// phase image (OutsideFraction: their share of the pupil's cells). Valid false for an invalid phase.
TIFWavefront BuildWavefrontFromPhase(const TIFPhaseResult& phase, double wavelengthNm, double obstruction,
                                     double edgeMarginPct, int gridSize, double obsDX, double obsDY);

// Bilinear value at a fractional (column, row), clamped to the image; 0 for an empty image.
double SampleBilinear(const TDoubleImage& img, double col, double row);
// Grows the valid region by one ring per pass: an invalid cell with valid 3 x 3 neighbours takes
// the value extrapolated from the valid cells of its 7 x 7 neighbourhood (a least-squares
// quadratic, else a plane, else the mean of the valid 3 x 3 neighbours), so that a steep phase is
// continued along its slope. The mask is not changed (a mask of another shape changes nothing).
void FillPhaseHoles(TDoubleImage& img, const TByteMask& mask, int passes);

// The wavefront on an N x N grid with refitted coefficients (Valid false when the refit fails);
// unchanged when N equals its N or N < 8.
TIFWavefront ResampleWavefront(const TIFWavefront& wf, int N);

// FitZernikeFirst(K) on the valid cells, subsampled to about 60000 samples.
bool FitZernikeOnMap(const TDoubleImage& map, const TByteMask& mask, int K, TDoubleVector& coefs);
// Fits the listed terms and subtracts them from every valid cell; map unchanged on failure.
bool RemoveZernikeModes(TDoubleImage& map, const TByteMask& mask, const TIntArray& terms,
                        TDoubleVector& coefs);
// N x N map of the coefficients on the valid cells, 0 elsewhere.
TDoubleImage ZernikeToMap(const TDoubleVector& coefs, int N, const TByteMask& mask);
// PV = max - min, RMS about the mean (population form) over the valid cells; both 0 without any.
void MapPVAndRMS(const TDoubleImage& map, const TByteMask& mask, double& PV, double& RMS);

// OPD (nm, double pass) of the conic K against the sphere of radius R (mm) about its centre of
// curvature, at zone height h (mm), seen from that centre. 0 where the conic has no point.
double ConicNullOPD(double K, double R, double h);
// N x N map of ConicNullOPD over the valid cells (zone height rho * diameter/2); zero when the
// radius of curvature or the diameter is not positive.
TDoubleImage ArtificialNullMap(int N, const TByteMask& mask, double conic, double rocMm, double diameterMm);

// Astigmatism that the beam separation of a Bath interferometer adds to the measured OPD, as a
// 6-term coefficient vector (nm, ANSI terms 3 and 5; the rest 0). The source and the return point
// lie at +-separation/2 about the centre of curvature of a sphere of radius distanceMm (at the
// centre of curvature the radius, in autocollimation the focal length: the double pass acts as
// one mirror of that radius), along angleDeg counter-clockwise from the x axis (y up). Positive
// is a longer path, as for the artificial null. All zeros unless every input is finite and the
// separation, the distance and the diameter are positive.
TDoubleVector BathAstigmatismCoefs(double separationMm, double angleDeg, double distanceMm,
                                   double diameterMm);

// Gaussian smoothing normalised by the weights of the valid cells; invalid cells keep their values;
// nothing happens for sigma <= 0.05.
void SmoothMapGaussian(TDoubleImage& map, const TByteMask& mask, double sigma);
// The map and mask turned about the grid centre; the content turns clockwise by the angle as shown.
void RotateMap(const TDoubleImage& map, const TByteMask& mask, double angleDeg, TDoubleImage& outMap,
               TByteMask& outMask);
// The (cos, sin) pairs of each order turned by the angle: the same rotation as RotateMap.
TDoubleVector RotateZernikeCoefs(const TDoubleVector& coefs, double angleDeg);

// Smallest radius of a valid cell; 0 when none or below 0.02.
double EstimateObstructionRatio(const TByteMask& mask);
// Annular coefficients (same length) of a coefficient vector on the mask, subsampled to about
// 40000 points; annular empty whenever false.
bool BuildAnnularBasis(const TDoubleVector& coefs, const TByteMask& mask, TDoubleVector& annular);

// ---- optical figures ----------------------------------------------------------------------

inline constexpr int kOpticsPupilSamples = 128;
inline constexpr int kOpticsFieldSize = 512;
inline constexpr int kOpticsCropSize = 96;
inline constexpr int kOpticsMtfPoints = 129;

// Intensity of the field of the pupil (128 x 128 samples of the map, zero padded to 512 x 512),
// zero frequency at (256, 256); the perfect flag drops the phase but keeps the outline. Empty when
// the input is unusable or the FFT fails.
TDoubleImage ComputePSF(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, bool perfect);
// Radial MTF (129 values, 0..cut-off) of a 512 x 512 PSF; empty when the PSF is not 512 x 512 or
// the FFT fails.
TDoubleVector ComputeMTF(const TDoubleImage& psf);
// PSF crops, Strehl ratio and MTFs of a map in nm. Not valid for a map below 8 x 8, a mask of
// another shape, a wavelength <= 0, no valid cell, a non-finite map value or a failed FFT; Error
// then says why.
TOpticsResult ComputeOpticsResult(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm);

}  // namespace vexo
