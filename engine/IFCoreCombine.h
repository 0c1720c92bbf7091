// The steps of EvaluateMeasurement and FinishResult as functions of their own, so that each
// rule of the combination and of the grading can be called and tested on its own. The pipeline
// calls them in the order in which they are declared.
#pragma once

#include <string>
#include <vector>

#include "IFCore.h"

namespace vexo {

// ---- combination ------------------------------------------------------------------------------

// One valid wavefront on the common grid, turned into the frame of the optics.
struct TIFCombinedWavefront {
    int Item = 0;
    std::string Name;  // the item's file name without folder
    double Rotation = 0.0;
    TDoubleImage Map;
    TByteMask Mask;
    TDoubleImage NullMap;      // empty when nothing was subtracted
    TDoubleVector Coefs;       // rotated
    TDoubleVector NullCoefs;   // rotated
    TDoubleVector CoefsU;      // unrotated
    TDoubleVector NullCoefsU;  // unrotated
    bool Used = true;
};

// The terms that take part in comparing wavefronts: not piston, not a removed term (a term
// beyond the flags counts as not removed) and, when the stand's astigmatism is separated, not
// astigmatism (3 and 5).
struct TIFTermSelection {
    TBoolArray Removed;
    bool SkipAstig = false;
    bool Included(std::size_t t) const;
};
// The selection for the first nt terms under the options.
TIFTermSelection CommonTermSelection(std::size_t nt, const TIFAnalysisOptions& options);
// Normalised scalar product of two vectors over the included terms up to the shorter one's
// end; 0 when either has no weight there.
double CoefCorrelation(const TDoubleVector& a, const TDoubleVector& b, const TIFTermSelection& sel);

// Brings every valid wavefront to the largest grid, turns it by its item's rotation into the
// frame of the optics and adds its notes, its inversion warning and the colour check to the
// result. A wavefront that cannot be brought to the grid is left out with a warning.
std::vector<TIFCombinedWavefront> PrepareCombinedWavefronts(TIFResult& result, const TIFImageItems& items,
                                                            const std::vector<TIFWavefront>& wavefronts,
                                                            const TIFOptics& optics, int& n);
// The smallest number of coefficients among the wavefronts.
std::size_t CommonTermCount(const std::vector<TIFCombinedWavefront>& ws);

// Sign agreement on full coefficient vectors (null added back): which wavefronts to flip. Each
// is compared with the running sum of those before it; when more than half are marked, the
// marks invert so that the majority keeps its sign.
std::vector<bool> SignFlipMarks(const std::vector<TDoubleVector>& full, const TIFTermSelection& sel);
// Flips the marked wavefronts (map, rotated and unrotated coefficients) so that the full
// wavefront changes its sign while the null stays subtracted, with a warning for each.
void AgreeSigns(std::vector<TIFCombinedWavefront>& ws, std::size_t nt, const TIFTermSelection& sel,
                std::string& warnings);

// Outlier test on coefficient vectors: each vector's distance from the term-wise median over
// the included terms, the limit 3 + 4.4478 x the median distance (never below 10 nm), and the
// vectors beyond it. Nothing is rejected unless more than two lie within the limit.
struct TIFOutlierTest {
    TDoubleVector Distances;
    double Limit = 0.0;
    std::vector<bool> Rejected;
};
TIFOutlierTest TestOutliers(const std::vector<TDoubleVector>& coefs, std::size_t nt,
                            const TIFTermSelection& sel);
// Runs the outlier test (only from four wavefronts on) and marks the rejected ones not used,
// listing them in the result with a warning each.
void RejectOutliers(std::vector<TIFCombinedWavefront>& ws, std::size_t nt, const TIFTermSelection& sel,
                    TIFResult& result);

// Fills the result's per-wavefront arrays; returns the number of used wavefronts.
int FillItemArrays(const std::vector<TIFCombinedWavefront>& ws, TIFResult& result);

// Least-squares separation of the astigmatism of the stand (fixed in the camera) from that of
// the optics (turning with it), from the unrotated terms 5 and 3 of wavefronts taken at the
// given rotations (degrees).
struct TIFStandFit {
    double Spread = 0.0;     // largest |sin| of a rotation difference
    bool Separated = false;  // Spread above 0.5 and the normal equations solved
    double Stand0 = 0.0, Stand45 = 0.0, Optics0 = 0.0, Optics45 = 0.0;
    double Residual = 0.0;  // NaN with fewer than three wavefronts
};
TIFStandFit FitStandAstigmatism(const TDoubleVector& rotations, const TDoubleVector& astig0,
                                const TDoubleVector& astig45);
// Separates the stand's astigmatism over the used wavefronts when asked and possible, records
// it and its note in the result, and returns the stand's coefficients as they show in the
// rotated-back maps (empty when not separated).
TDoubleVector SeparateStandAstigmatism(const std::vector<TIFCombinedWavefront>& ws, std::size_t nt,
                                       const TIFAnalysisOptions& options, TIFResult& result);

// The mean of the used maps on the cells valid in all of them, less the stand's map, into
// result.Wavefront (not fitted yet).
void AverageWavefronts(const std::vector<TIFCombinedWavefront>& ws, int n, const TDoubleVector& standCoefs,
                       TIFResult& result);

// RMS of a wavefront from its coefficients (annular ones on an obstructed mask) over terms 1 to
// nt - 1 that are not removed and, when the stand was separated, not astigmatism.
double ItemRmsOf(const TDoubleVector& coefs, const TByteMask& mask, std::size_t nt, const TBoolArray& removed,
                 bool standSeparated);
// RMS of a wavefront as the result counts it: its coefficients less the stand's astigmatism as
// it shows in that wavefront (when separated), over terms 1 to nt - 1 that are not removed.
double ReportedItemRms(const TIFCombinedWavefront& c, std::size_t nt, const TBoolArray& removed,
                       const TIFResult& result);
// Standard error of the mean of the values; NaN for fewer than two.
double StdErrorOfMean(const TDoubleVector& values);
// ItemRms, CoefSigma and RmsStdError (from ReportedItemRms) of the result.
void ComputeScatterFigures(const std::vector<TIFCombinedWavefront>& ws, std::size_t nt,
                           const TBoolArray& removed, TIFResult& result);

// Lists the enabled items whose evaluation failed and lowers a better grade to LIMITED.
void NoteItemsNotEvaluated(TIFResult& result, const TIFImageItems& items,
                           const std::vector<TIFPhaseResult>& phases);

// Lists the averaged items whose calibration frames were not applied and lowers a better grade
// to LIMITED.
void NoteCalibrationNotApplied(TIFResult& result, const TIFImageItems& items,
                               const std::vector<TIFCombinedWavefront>& ws);

// ---- result figures and grading ---------------------------------------------------------------

// PV and RMS of the residual, the part the polynomials do not describe, the fitted part, the
// Strehl ratios, the shown coefficients and the surface figures.
void ComputeResultFigures(TIFResult& result, const TIFOptics& optics, const TIFAnalysisOptions& options);
// The best-fit conic of a mirror at its centre of curvature with the artificial null, and its
// note; NaN otherwise.
void ComputeBestFitConic(TIFResult& result, const TIFOptics& optics);

// The running grade: the level only falls; reasons are kept in the order they come.
struct TIFGrade {
    int Level = kReliabilityHigh;
    std::string Reasons;  // lines "- reason" CR LF
    void Note(int level, const std::string& text);
};
// The reason of a result of one wavefront (by what that wavefront was); returns the advice.
std::string GradeSingleItem(TIFGrade& grade, const std::vector<TIFPhaseResult>& phases);
// A phase with jump pixels whose map departs from its own Zernike fit by more than both of these
// (nm RMS, and the share of the map's RMS) holds an area unwrapped a fringe or more off, however
// few the jump pixels.
inline constexpr double kMaxNonModalRmsNm = 20.0;
inline constexpr double kMaxNonModalShare = 0.3;
// The quality rules of one evaluated phase (not for an imported .wft).
void GradePhase(TIFGrade& grade, const TIFPhaseResult& phase, const TIFAnalysisOptions& options);
// The scatter of the averaged wavefronts in nm RMS from the standard errors of the shown terms.
double ResultScatter(const TIFResult& result);
// The warning line of a LOW or LIMITED grade: "Reliability <level>: " and the reasons joined
// by "; " without their dashes, then CR LF.
std::string ReliabilityWarning(int level, const std::string& reasons);
// The whole grading of a result with its figures: level, reasons, warning and advice.
void GradeReliability(TIFResult& result, const std::vector<TIFPhaseResult>& phases,
                      const TIFAnalysisOptions& options);

}  // namespace vexo
