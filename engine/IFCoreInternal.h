// Shared by the pipeline's source files only: the engine-running scope and the invariant
// text of the notes, warnings and reliability reasons.
#pragma once

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "IFModel.h"
#include "ImageTypes.h"

namespace vexo {

// Marks an engine entry point as running for IFEngineRunning(); nests.
class TIFEngineScope {
  public:
    TIFEngineScope();
    ~TIFEngineScope();
    TIFEngineScope(const TIFEngineScope&) = delete;
    TIFEngineScope& operator=(const TIFEngineScope&) = delete;
};

// Runs an evaluation entry point: Steps(phase, wavefront) inside the engine scope, with both
// built aside and handed over at the end, so that a stop leaves the outputs empty, never half
// made.
template <class TSteps>
bool RunEvaluation(TIFPhaseResult& phase, TIFWavefront& wf, TSteps&& steps) {
    TIFEngineScope scope;
    phase = TIFPhaseResult{};
    wf = TIFWavefront{};
    TIFPhaseResult ph;
    TIFWavefront w;
    const bool ok = steps(ph, w);
    phase = std::move(ph);
    wf = std::move(w);
    return ok;
}

// The progress of one item evaluated beside others: written by its CheckStop calls, read by
// the thread that runs the progress callback. Stop is shared by all items of a run.
struct TIFItemProgress {
    std::mutex& Lock;
    std::condition_variable& Wake;
    const std::atomic<bool>* Stop;
    std::vector<std::pair<std::string, double>> Reports;  // (stage, fraction) in their order
};

// Routes the CheckStop calls of this thread into Progress while it lives.
class TIFItemProgressScope {
  public:
    explicit TIFItemProgressScope(TIFItemProgress& progress);
    ~TIFItemProgressScope();
    TIFItemProgressScope(const TIFItemProgressScope&) = delete;
    TIFItemProgressScope& operator=(const TIFItemProgressScope&) = delete;

  private:
    TIFItemProgress* saved_;
};

inline constexpr const char* kCrLf = "\r\n";
// Share of the pupil beyond the camera frame from which the wavefront's notes and the grading
// mention it (a few cells of a mirror that only touches the frame edge are not worth a word).
inline constexpr double kOutsideFrameNoted = 0.001;

// EvaluateInterferogram of Item with Source in place of Item.Image (which may be empty; a .wft
// item needs its own image and mask).
bool EvaluateInterferogramOf(const TDoubleImage& source, TIFImageItem& item, const TIFOptics& optics,
                             const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf);
// Unwraps the phase result's wrapped phase into its own fields; on failure the result becomes
// invalid with "unwrapping failed". The carrier and the PSI evaluation share this step.
bool UnwrapPhaseResult(TIFPhaseResult& phase);

// One argument of IFText: an integer, a number or a text.
struct TIFTextArg {
    std::variant<long long, double, std::string> Value;
    TIFTextArg(int v) : Value(static_cast<long long>(v)) {}
    TIFTextArg(long long v) : Value(v) {}
    TIFTextArg(double v) : Value(v) {}
    TIFTextArg(const char* v) : Value(std::string(v)) {}
    TIFTextArg(std::string v) : Value(std::move(v)) {}
};

// printf-like text with '.' as the decimal separator whatever the process locale: %d, %s,
// %.Nf and %%. An argument of the wrong kind is converted.
std::string IFText(const char* format, std::initializer_list<TIFTextArg> args = {});

}  // namespace vexo
