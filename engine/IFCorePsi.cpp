// Phase-shifted series and imported .wft wavefronts: the two other roads to an item's wavefront.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "IFBackground.h"
#include "IFCore.h"
#include "IFCoreInternal.h"
#include "IFPsi.h"
#include "IFPupil.h"
#include "IFPupilRegister.h"
#include "IFWavefrontMath.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string FileNameOnly(const std::string& path) {
    const std::size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// The series outline: the first frame's when it is set by hand, otherwise found on the fringe
// modulation over the frames (the mean frame has no fringes, and a bright halo around the mirror
// passes for the mirror there). Check receives the detection's doubt, if any.
bool FindSeriesOutline(const TIFImageItem& first, const std::vector<const TDoubleImage*>& frames,
                       const TIFOptics& optics, TIFPupilInfo& outline, std::string& check) {
    check.clear();
    outline = first.Pupil;
    const bool handSet = outline.Valid && outline.Manual;
    if (handSet) return true;
    const TIFSeriesStack stack = BuildSeriesStack(frames);
    outline = DetectSeriesPupil(stack, optics.ObstructionRatio, check);
    outline.Manual = false;
    return outline.Valid;
}

// How far the frames moved: the largest distance between the frames whose position could be
// measured, on what the fringes do not move, and how many frames that was (frame 0 and those
// measured against it). The frames themselves are not moved.
double MeasureFrameShift(const std::vector<const TDoubleImage*>& frames, const TIFPupilInfo& outline,
                         int& measured) {
    const int n = static_cast<int>(frames.size());
    const std::vector<TIFFrameOffset> offsets = MeasureFrameOffsets(
        frames, outline, [n](int k) { CheckStop("Frame registration", 0.05 + 0.1 * k / n); });
    // Frame 0 is the reference the others are measured against.
    measured = frames.empty() ? 0 : 1;
    for (std::size_t k = 1; k < offsets.size(); ++k)
        if (offsets[k].Valid) ++measured;
    return LargestFrameShift(offsets);
}

// The series outline goes into the first frame's item and into the other frames' items whose
// outline is not set by hand. The other frames take it as theirs, not as set by hand: they would
// otherwise keep it for good, even after the first frame's outline is changed.
void ShareSeriesOutline(TIFImageItems& items, const TIntArray& indices, const TIFPupilInfo& outline) {
    for (std::size_t k = 0; k < indices.size(); ++k) {
        TIFImageItem& it = items[indices[k]];
        if (k == 0) {
            it.Pupil = outline;
        } else if (!it.Pupil.Manual) {
            it.Pupil = outline;
            it.Pupil.Manual = false;
        }
    }
}

bool EvaluatePsiSteps(TIFImageItems& items, const TIntArray& indices, const TIFOptics& optics,
                      const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf) {
    const int n = static_cast<int>(indices.size());
    phase.IsPsi = true;
    phase.PsiFrames = n;
    if (n < 3) {
        phase.Error = "PSI needs at least 3 frames (used interferograms)";
        return false;
    }
    for (int idx : indices)
        if (idx < 0 || idx >= static_cast<int>(items.size())) {
            phase.Error = "the PSI series names an interferogram that does not exist";
            return false;
        }
    std::vector<const TDoubleImage*> frames;
    TDoubleVector steps;
    for (int idx : indices) {
        const TIFImageItem& it = items[idx];
        if (!it.Loaded) {
            phase.Error = FileNameOnly(it.File) + ": image not loaded";
            return false;
        }
        frames.push_back(&it.Image);
        steps.push_back(it.PsiStepDeg);
    }
    const int w = frames[0]->width(), h = frames[0]->height();
    for (const TDoubleImage* f : frames)
        if (!f->sameShape(w, h)) {
            phase.Error = "the PSI frames differ in size";
            return false;
        }
    try {
        CheckStop("Pupil", 0.05);
        const bool handSet = items[indices[0]].Pupil.Valid && items[indices[0]].Pupil.Manual;
        std::string outlineCheck;
        TIFPupilInfo outline;
        if (!FindSeriesOutline(items[indices[0]], frames, optics, outline, outlineCheck)) {
            phase.Error = "mirror outline not found - enter it manually";
            return false;
        }
        int shiftFrames = 0;
        const double shift = MeasureFrameShift(frames, outline, shiftFrames);
        ShareSeriesOutline(items, indices, outline);
        CheckStop("PSI phase", 0.2);
        double stripeAmplitude = 0.0;
        TPsiFrameSource source = [&frames](int k, TDoubleImage&) { return frames[k]; };
        if (options.RemoveStripes) {
            // One cleaned copy at a time: the phase takes its samples from it before the next.
            source = [&](int k, TDoubleImage& scratch) {
                scratch = CopyDoubleImage(*frames[k]);
                double colAmp = 0.0, rowAmp = 0.0;
                if (RemoveBackgroundStripes(scratch, outline, colAmp, rowAmp))
                    stripeAmplitude =
                        std::max(stripeAmplitude,
                                 std::hypot(colAmp, rowAmp) / std::max(MeanInPupil(scratch, outline), 1e-12));
                return static_cast<const TDoubleImage*>(&scratch);
            };
        }
        ComputePsiPhase(phase, n, source, items[indices[0]].MaxValue, steps, outline, optics, options);
        phase.IsPsi = true;
        phase.PsiFrames = n;
        phase.FrameShiftPx = shift;
        phase.FrameShiftFrames = shiftFrames;
        phase.StripeAmplitude = stripeAmplitude;
        if (!handSet) phase.OutlineCheck = outlineCheck;
        frames.clear();
        if (!phase.Valid) {
            if (phase.Error.empty()) phase.Error = "PSI analysis failed";
            return false;
        }
        CheckStop("Unwrapping", 0.5);
        if (!UnwrapPhaseResult(phase)) return false;
        wf = TIFWavefront{};
        return BuildWavefront(items[indices[0]], optics, options, phase, wf);
    } catch (const std::bad_alloc&) {
        phase.Valid = false;
        phase.Error = "not enough memory to evaluate the PSI series";
        wf = TIFWavefront{};
        return false;
    }
}

}  // namespace

TIntArrays GroupPsiSeries(const TIFImageItems& items) {
    TIntArrays series;
    TIntArray groups;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        if (!items[i].Enabled || IsWftFile(items[i].File)) continue;
        const auto g = std::find(groups.begin(), groups.end(), items[i].Group);
        if (g == groups.end()) {
            groups.push_back(items[i].Group);
            series.push_back(TIntArray{i});
        } else {
            series[g - groups.begin()].push_back(i);
        }
    }
    return series;
}

void LoadPsiSeries(TIFImageItems& items, const TIntArray& indices, int channel,
                   const TVexoCalibMasters& masters) {
    auto load = [&](TIFImageItem& item, int ch) {
        std::string error;
        try {
            LoadImageItem(error, item, ch, masters);
        } catch (const std::exception& e) {  // a reader that raises fails this frame alone
            error = e.what();
        }
        if (!error.empty()) {
            item.Loaded = false;
            item.Error = error;
        }
    };
    int plane = channel;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (indices[k] < 0 || indices[k] >= static_cast<int>(items.size())) continue;
        TIFImageItem& item = items[indices[k]];
        if (IsWftFile(item.File)) continue;
        if (!item.Loaded || (k > 0 && channel == 0 && plane != 0 && item.ChannelUsed != plane))
            load(item, plane);
        if (k == 0 && channel == 0 && item.Loaded) plane = item.ChannelUsed;
    }
}

bool EvaluatePsiSeries(TIFImageItems& items, const TIntArray& indices, const TIFOptics& optics,
                       const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf) {
    return RunEvaluation(phase, wf, [&](TIFPhaseResult& ph, TIFWavefront& w) {
        return EvaluatePsiSteps(items, indices, optics, options, ph, w);
    });
}

bool ImportWftWavefront(const TIFImageItem& item, const TIFAnalysisOptions& options, TIFPhaseResult& phase,
                        TIFWavefront& wf) {
    TIFEngineScope scope;
    phase = TIFPhaseResult{};
    wf = TIFWavefront{};
    const int n = item.Image.height();
    if (n < 8 || !item.Image.sameShape(n, n) || !item.Mask.sameShape(n, n)) {
        phase.Error = "wavefront not loaded";
        return false;
    }
    phase.Valid = true;
    phase.ImportedWft = true;
    phase.BinFactor = 1;
    phase.PupilX = item.Pupil.CX;
    phase.PupilY = item.Pupil.CY;
    phase.PupilR = item.Pupil.R;
    phase.Fringes = phase.Contrast = phase.IntensityNoise = phase.PhaseNoise = kNaN;
    phase.StepScale = phase.StepRmsDeg = kNaN;
    wf.N = n;
    wf.Map = CopyDoubleImage(item.Image);
    wf.Mask = item.Mask;
    wf.Notes =
        std::string(
            "Wavefront imported (.wft) - taken as the wavefront error, without the artificial null and "
            "the factor of the test.") +
        kCrLf;
    if (item.Invert) {
        for (double& v : wf.Map) v = -v;
        wf.Inverted = true;
        wf.Notes += std::string("Wavefront inverted (manual setting).") + kCrLf;
    }
    if (options.SmoothPx > 0) SmoothMapGaussian(wf.Map, wf.Mask, options.SmoothPx);
    wf.Terms = ZernikeTermCount(std::clamp(options.ZernikeOrder, 2, 14));
    if (!FitZernikeOnMap(wf.Map, wf.Mask, wf.Terms, wf.Coefs)) {
        phase.Error = "Zernike fit failed";
        phase.Valid = false;
        return false;
    }
    wf.Valid = true;
    return true;
}

}  // namespace vexo
