// The value records of one measurement and of everything the evaluation makes from it:
// optics and test, analysis options, outlines, interferogram items, calibration frames,
// per-item phase and wavefront, the combined result and the optical figures.
// Every record owns its arrays; copying a record copies them, and no record points into
// another, so the window can hand copies to the engine and keep its own untouched.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "VexoCalibration.h"
#include "VexoTypes.h"

namespace vexo {

// Boolean flags per item or per Zernike term.
using TBoolArray = std::vector<bool>;
// PSI series as lists of item indices.
using TIntArrays = std::vector<TIntArray>;

inline constexpr double kIFNaN = std::numeric_limits<double>::quiet_NaN();

// Test arrangements (TIFOptics::TestType).
inline constexpr int kTestAutocollimation = 0;
inline constexpr int kTestCentreOfCurvature = 1;
inline constexpr int kTestSinglePass = 2;

// Phase methods (TIFAnalysisOptions::Method).
inline constexpr int kMethodFft = 0;
inline constexpr int kMethodPsi = 1;

// Reliability grades (TIFResult::Reliability).
inline constexpr int kReliabilityLow = 0;
inline constexpr int kReliabilityLimited = 1;
inline constexpr int kReliabilityNormal = 2;
inline constexpr int kReliabilityHigh = 3;

// The optics and the test.
struct TIFOptics {
    std::string Title;
    double DiameterMm = 200.0;
    double FocalMm = 1000.0;
    double RocMm = 2000.0;
    double ConicTarget = -1.0;      // -1 paraboloid, 0 sphere
    double ObstructionRatio = 0.0;  // fraction of the diameter
    double WavelengthNm = 632.8;
    int TestType = kTestAutocollimation;  // 0 autocollimation, 1 centre of curvature, 2 single pass
    bool ArtificialNull = true;
    bool BathCorrection = false;
    double BeamSepMm = 0.0;
    double BeamAngleDeg = 0.0;
};

// The range of TIFAnalysisOptions::MaxPupilPx that the window accepts and a set file keeps;
// the carrier method works on pupils down to 64 pixels across.
constexpr int kMaxPupilPxLow = 64;
constexpr int kMaxPupilPxHigh = 4096;

// The analysis options.
struct TIFAnalysisOptions {
    int Method = kMethodFft;   // 0 carrier fringes, 1 PSI
    int ZernikeOrder = 8;      // highest radial order of the fits
    int MaxPupilPx = 800;      // larger pupils are binned for the carrier method
    double DCRadius = 3.0;     // zero-order exclusion, fringes across the diameter
    double FilterRel = 0.6;    // sideband filter radius / carrier distance
    int ExtrapolateIter = 12;  // fringe extrapolation rounds
    bool Refine = true;
    double EdgeMaskPct = 1.0;  // rim and shadow margin, percent of the radius
    bool RemoveComa = false;
    bool RemoveAstig = false;
    bool RemoveSpherical = false;
    bool AutoInvert = true;
    double SmoothPx = 0.0;  // Gaussian sigma in grid cells, 0 = none
    int Channel = 0;        // 0 auto, 1 luminance, 2 red, 3 green, 4 blue
    bool ShowFringe = false;
    bool AnnularZernike = true;
    bool RemoveStandAstig = true;
    bool RejectOutliers = true;
    bool AutoSignAgreement = true;
    bool RemoveStripes = true;
    bool AdaptiveFilter = true;
    double MinContrastRel = 0.35;
};

// Mirror outline in camera pixels: CX column, CY row, (0,0) at the centre of the top-left
// pixel; Obstruction, ObsDX, ObsDY in units of R.
struct TIFPupilInfo {
    bool Valid = false;
    double CX = 0.0;
    double CY = 0.0;
    double R = 0.0;
    double Obstruction = 0.0;
    double ObsDX = 0.0;
    double ObsDY = 0.0;
    bool Manual = false;  // set by hand: stored in the set file, never detected again
};

// One interferogram, or one .wft wavefront used as an interferogram.
struct TIFImageItem {
    std::string File;  // absolute path
    bool Enabled = true;
    double RotationDeg = 0.0;
    bool Invert = false;
    double PsiStepDeg = kIFNaN;  // NaN = not entered
    int Group = 1;               // PSI series number, 1 or more
    TIFPupilInfo Pupil;
    // Filled by the loading, never stored in the set file.
    bool Loaded = false;
    TDoubleImage Image;     // analysis channel, calibrated; nm map for a .wft item
    TByteMask Mask;         // .wft item only: valid cells of the map
    double MaxValue = 0.0;  // full scale, 0 = not given; 1 for a .wft item
    int ChannelUsed = 0;    // 1 for a .wft item
    std::string Info;
    std::string Error;
    // Why the calibration frames could not be applied to the loaded image (another size,
    // colour against mono); empty when they were or none were asked for.
    std::string CalibrationError;
};

using TIFImageItems = std::vector<TIFImageItem>;

// The calibration frames of the set.
struct TIFDarkFrame {
    bool Enabled = false;
    std::string File;           // single dark frame of older sets; absolute path, may be empty
    TVexoCalibFiles Files;      // the other calibration files by kind (darks after File)
    TVexoCalibMasters Masters;  // combined masters built from them; never stored
};

// One interferogram set.
struct TIFMeasurement {
    TIFOptics Optics;
    TIFAnalysisOptions Options;
    TIFDarkFrame Dark;
    TIFImageItems Images;
};

// The phase of one interferogram, one PSI series or the placeholder of an imported .wft.
// Images are crop-sized in binned pixels: crop cell (x, y) is pixel (CropX + x, CropY + y)
// of the image binned by BinFactor; Spectrum is FftSize square with zero frequency centred.
struct TIFPhaseResult {
    bool Valid = false;
    std::string Error;
    int BinFactor = 0;
    int CropX = 0;
    int CropY = 0;
    double PupilX = 0.0;
    double PupilY = 0.0;
    double PupilR = 0.0;
    TByteMask Mask;
    TDoubleImage Phase;
    TDoubleImage Modulation;
    TDoubleImage Unwrapped;
    TByteMask JumpMask;
    TDoubleImage Spectrum;
    int FftSize = 0;
    double CarrierX = 0.0;
    double CarrierY = 0.0;
    double SidebandRadius = 0.0;
    double LowCut = 0.0;
    double Fringes = 0.0;
    double CarrierAngleDeg = 0.0;
    int Residues = 0;
    int Regions = 0;
    int JumpPixels = 0;
    TDoubleImage Crop;
    TByteMask PupilMask;
    double CropMean = 0.0;
    int CarrierBinX = 0;
    int CarrierBinY = 0;
    bool Refined = false;
    double Contrast = 0.0;
    double SaturatedFraction = 0.0;
    bool ImportedWft = false;
    bool IsPsi = false;
    int PsiFrames = 0;
    std::string MethodText;
    TDoubleVector StepsGiven;
    TDoubleVector StepsEstimated;
    bool AiaConverged = false;
    int AiaIterations = 0;
    double StepScale = 0.0;
    double StepRmsDeg = 0.0;
    double FrameShiftPx = 0.0;
    int FrameShiftFrames = 0;  // frames of the series whose position could be measured
    double IntensityNoise = 0.0;
    double PhaseNoise = 0.0;
    bool NarrowedWindow = false;
    double RemovedFraction = 0.0;
    double StripeAmplitude = 0.0;
    double OutsideFraction = 0.0;  // share of the pupil's grid cells beyond the camera frame
    std::string OutlineCheck;      // why the automatic outline should be checked; empty when sound
    TByteMask MaskCopy;
    TDoubleImage Background;
    // Set with the wavefront, nm of wavefront error: its RMS without piston, tilt and defocus,
    // and the RMS of the map less its own Zernike fit (an unwrapping island shows there).
    double MapRms = kIFNaN;
    double NonModalRms = kIFNaN;
};

// One wavefront map on the N x N pupil grid, nm of wavefront error.
struct TIFWavefront {
    bool Valid = false;
    int N = 0;
    TDoubleImage Map;
    TByteMask Mask;
    TDoubleVector Coefs;  // ANSI order, unit RMS, nm
    int Terms = 0;
    bool Inverted = false;
    bool AutoInverted = false;
    TDoubleImage NullMap;  // subtracted null and Bath astigmatism; empty when none
    TDoubleVector NullCoefs;
    std::string Notes;             // lines end with CR LF
    double OutsideFraction = 0.0;  // share of the pupil's cells whose sample lies outside the phase image
};

// The combination of the used wavefronts.
struct TIFResult {
    bool Valid = false;
    TIFWavefront Wavefront;
    TDoubleImage ResidualMap;
    TBoolArray RemovedFlags;
    TDoubleImage NonZernikeMap;
    double PV = 0.0;
    double RMS = 0.0;
    double ZernikePV = 0.0;
    double ZernikeRMS = 0.0;
    double NonZernikeRMS = 0.0;
    TDoubleVector CoefSigma;
    TDoubleVector ShownCoefs;
    TDoubleVector ShownCoefSigma;
    double AnnularObstruction = 0.0;
    double Strehl = 0.0;
    double MarechalStrehl = 0.0;
    double SurfacePV = 0.0;
    double SurfaceRMS = 0.0;
    double BestFitConic = kIFNaN;
    int Reliability = kReliabilityLow;
    std::string ReliabilityNotes;
    std::string Warnings;
    std::string Notes;
    int UsedCount = 0;
    double RmsStdError = kIFNaN;
    TIntArray ItemIndex;
    TBoolArray ItemUsed;
    TDoubleVector ItemRotationDeg;
    TDoubleVector ItemRms;
    TDoubleVector ItemAstig0;
    TDoubleVector ItemAstig45;
    TIntArray RejectedItems;
    bool StandSeparated = false;
    double StandAstig0 = 0.0;
    double StandAstig45 = 0.0;
    double OpticsAstig0 = 0.0;
    double OpticsAstig45 = 0.0;
    double StandFitResidual = 0.0;
};

// PSF, MTF and Strehl ratio of a result; empty (not valid) until computed.
struct TOpticsResult {
    bool Valid = false;
    TDoubleImage PSF;         // 96 x 96 crop, divided by the perfect peak
    TDoubleImage PerfectPSF;  // 96 x 96, peak 1
    double Strehl = 0.0;
    TDoubleVector Freq;  // 129 values k/128 of the cut-off frequency
    TDoubleVector MTF;
    TDoubleVector PerfectMTF;
    double AiryRadiusPx = 0.0;
    std::string Error;  // why the figures were not computed (empty when valid)
};

TIFOptics DefaultOptics();
TIFAnalysisOptions DefaultAnalysisOptions();
TIFImageItem DefaultImageItem(const std::string& FileName);
TIFMeasurement DefaultMeasurement();
int UsedImageCount(const TIFMeasurement& M);

// 0 "Autocollimation (double pass)", 1 "Centre of curvature", else "Single pass".
std::string TestTypeName(int TestType);
// 1 "coc", 2 "singlepass", else "autocollimation".
std::string TestTypeKey(int TestType);
// "coc" 1, "singlepass" 2 (any ASCII letter case), anything else 0.
int TestTypeFromKey(const std::string& Key);
// 1 "LIMITED", 2 "NORMAL", 3 "HIGH", else "LOW".
std::string ReliabilityName(int Level);
// 0.5 in autocollimation (double pass), 1.0 otherwise.
double TestFactor(int TestType);

// A deep copy of an image.
TDoubleImage CopyDoubleImage(const TDoubleImage& Img);

}  // namespace vexo
