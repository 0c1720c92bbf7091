// Shared by the pipeline's source files only: the engine-running scope and the invariant
// text of the notes, warnings and reliability reasons.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

namespace vexo {

// Marks an engine entry point as running for IFEngineRunning(); nests.
class TIFEngineScope {
  public:
    TIFEngineScope();
    ~TIFEngineScope();
    TIFEngineScope(const TIFEngineScope&) = delete;
    TIFEngineScope& operator=(const TIFEngineScope&) = delete;
};

inline constexpr const char* kCrLf = "\r\n";
// Share of the pupil beyond the camera frame from which the wavefront's notes and the grading
// mention it (a few cells of a mirror that only touches the frame edge are not worth a word).
inline constexpr double kOutsideFrameNoted = 0.001;

struct TIFPhaseResult;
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
