// The evaluation pipeline: progress and stop, loading of the interferogram items and the
// calibration masters, the evaluation of one carrier-fringe interferogram into its phase and
// wavefront, the combination of the per-item wavefronts into one graded result, and the
// optical figures of that result.
//
// Everything runs in the caller's thread. Between its steps the engine calls the process-wide
// progress callback, which in the program pumps the window's message queue. The engine takes
// its inputs by reference, so while IFEngineRunning() is true the caller must not let any
// handler add, remove or reload items, phases or wavefronts that it handed to the engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "IFModel.h"
#include "ImageTypes.h"
#include "VexoCalibration.h"
#include "VexoTypes.h"

namespace vexo {

// ---- progress and stop ------------------------------------------------------------------

// (stage, fraction 0..1 within one interferogram or series) -> true to stop.
using TIFProgressCallback = std::function<bool(const std::string& stage, double fraction)>;

// The one callback of the process; empty by default. Set and cleared by the main window.
extern TIFProgressCallback IFProgressCallback;

// The user's stop, raised by CheckStop; no engine function catches it.
class EIFStopped : public EVexoError {
  public:
    EIFStopped() : EVexoError("stopped") {}
};

// Calls the callback (when set) with the stage; raises EIFStopped when it asks to stop.
void CheckStop(const std::string& stage, double fraction);

// True while an engine entry point of this module runs (also inside the progress callback,
// which is the time a pumped message queue could reach the caller's handlers).
bool IFEngineRunning();

// ---- item loading ----------------------------------------------------------------------

// The extension (from the last '.') is ".wft" in any ASCII letter case.
bool IsWftFile(const std::string& fileName);

// Loads the item's analysis image: file, channel, calibration (when Masters is valid) and hot
// pixels; a .wft item goes to LoadWftItem. ErrorText empty on success; on failure the item
// keeps Loaded false with its Error. Failures that the FITS and raw readers raise pass on.
void LoadImageItem(std::string& errorText, TIFImageItem& item, int channel, const TVexoCalibMasters& masters);
// The .wft branch: the file's map in nm of wavefront error with its mask.
void LoadWftItem(std::string& errorText, TIFImageItem& item);
// Builds the set's masters (calibration on and files chosen) or clears them.
void PrepareDarkMasters(std::string& errorText, TIFMeasurement& m);

// ---- one interferogram -----------------------------------------------------------------

// Outline (when none is known), stripes, carrier phase, unwrapping, refinement, wavefront.
// True when Wf is a valid wavefront; otherwise Phase.Error says why. Only an outline found
// here changes the item.
bool EvaluateInterferogram(TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                           TIFPhaseResult& phase, TIFWavefront& wf);
// One item of EvaluateInterferograms. Done: the item was loaded and evaluated, Ok telling
// whether Wavefront is valid; not done when the run stopped first. LoadError: the item could
// not be read (its reader's message); Error: the text of an error raised by the evaluation.
struct TIFItemRun {
    int Index = -1;
    bool Done = false;
    bool Ok = false;
    std::string LoadError;
    std::string Error;
    TIFPhaseResult Phase;
    TIFWavefront Wavefront;
};

// Loads (when not loaded, with Channel and Masters) and evaluates Items[Indices[k]] for every k,
// each as EvaluateInterferogram does, several side by side as far as the processors and
// memory allow, taken in the order of Indices. The calling thread alone calls the progress
// callback: Current(k) first when the report moves to item k (the lowest k still running),
// then CheckStop with that item's stage. A stop ends every running item; Runs[k] of the first
// k not done and of every later k is then not done, exactly as if the items had run one after
// another, and only the items before it carry their found outline. Runs follow Indices.
void EvaluateInterferograms(TIFImageItems& items, const TIntArray& indices, int channel,
                            const TVexoCalibMasters& masters, const TIFOptics& optics,
                            const TIFAnalysisOptions& options, const std::function<void(int)>& current,
                            std::vector<TIFItemRun>& runs);
// How many items of that many pixels each EvaluateInterferograms runs at a time.
int ParallelItemCount(int items, double pixelsPerItem);

// The second unwrapping against a robust Zernike model of the first; unchanged when it
// cannot run.
void RefinePhase(TIFPhaseResult& phase, const TIFAnalysisOptions& options);
// Carrier-fringe phases from which no wavefront can be made: a carrier peak less than this many
// times the power at right angles to it, a phase noise (rad) above which the peak is not told
// from the noise, a contrast below which the fringes are not told from the brightness profile.
inline constexpr double kMinCarrierPeakRatio = 100.0;
inline constexpr double kUnusablePhaseNoise = 0.6;
inline constexpr double kUnusableContrast = 0.04;
// The power around the carrier over the power at the same distance from zero frequency at right
// angles to it (3 x 3 bins each, from the phase's spectrum); 0 when it cannot be measured.
double CarrierPeakContrast(const TIFPhaseResult& phase);
// Why the extracted carrier phase cannot be used (no carrier peak, too noisy, too low a
// contrast); empty when it can.
std::string FringeCheckError(const TIFPhaseResult& phase);
// Mean of the image over the pupil disc; 0 when no pixel lies in it.
double MeanInPupil(const TDoubleImage& image, const TIFPupilInfo& pupil);

// ---- PSI series and imported wavefronts ------------------------------------------------------

// The series of the enabled image items (not .wft) by their Group number, in the order in
// which the numbers first appear; indices ascend within a series.
TIntArrays GroupPsiSeries(const TIFImageItems& items);
// Loads the frames of a series that are not loaded, all from one colour plane: with Channel on
// automatic (0) the plane chosen for the first frame serves every frame, and a frame loaded from
// another plane is loaded again. Failures stay in the frames' items (Loaded false, Error).
void LoadPsiSeries(TIFImageItems& items, const TIntArray& indices, int channel,
                   const TVexoCalibMasters& masters);
// One outline for the series (detected on the fringe modulation over the frames unless the
// first frame's is set by hand), frame registration, stripes, PSI phase, unwrapping and the wavefront. Writes
// the series outline into the frames' items whose outline is not set by hand (and the first's).
bool EvaluatePsiSeries(TIFImageItems& items, const TIntArray& indices, const TIFOptics& optics,
                       const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf);
// A loaded .wft item taken as the wavefront error, with a placeholder phase that no quality
// rule reads.
bool ImportWftWavefront(const TIFImageItem& item, const TIFAnalysisOptions& options, TIFPhaseResult& phase,
                        TIFWavefront& wf);

// ---- wavefront building ----------------------------------------------------------------

// Phase to wavefront error on the pupil grid: inversion, artificial null, Bath astigmatism,
// test factor, smoothing and the Zernike fits. False with Phase.Error on failure.
bool BuildWavefront(const TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                    TIFPhaseResult& phase, TIFWavefront& wf);
// MapRms and NonModalRms of the phase from its wavefront (NaN when it has none).
void MeasureMapResidual(const TIFWavefront& wf, TIFPhaseResult& phase);
// Primary spherical coefficient (term 12) of the map after piston, tilt and defocus; 0 when
// the fit fails.
double SphericalTermOfMap(const TDoubleImage& map, const TByteMask& mask);

// ---- combination and result figures ------------------------------------------------------

// Combines the valid wavefronts (index i belongs to item i) into one result and grades it.
void EvaluateMeasurement(TIFResult& result, const TIFImageItems& items,
                         const std::vector<TIFPhaseResult>& phases,
                         const std::vector<TIFWavefront>& wavefronts, const TIFOptics& optics,
                         const TIFAnalysisOptions& options);
// Figures and reliability of a combined result; nothing when its wavefront is not valid.
// Phases are those of the wavefronts that went into the result.
void FinishResult(TIFResult& result, const std::vector<TIFPhaseResult>& phases, const TIFOptics& optics,
                  const TIFAnalysisOptions& options);
// ANSI terms left out of the shown result: 0, 1, 2, 4, then astigmatism, coma, spherical as asked.
TIntArray RemovedTerms(const TIFAnalysisOptions& options);
// PSF, MTF and Strehl ratio of a valid result; not valid otherwise.
TOpticsResult EvaluateOptics(const TIFResult& result, const TIFOptics& optics);

}  // namespace vexo
