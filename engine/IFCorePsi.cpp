// Phase-shifted series and imported .wft wavefronts: the two other roads to an item's wavefront.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "IFBackground.h"
#include "IFCore.h"
#include "IFCoreInternal.h"
#include "IFPsi.h"
#include "IFPupil.h"
#include "IFWavefrontMath.h"
#include "VexoZernike.h"

namespace vexo {

namespace {
// Largest relative radius difference of a registered frame circle that still counts.
constexpr double kFrameRadiusAgreement = 0.02;
}  // namespace

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string FileNameOnly(const std::string& path) {
    const std::size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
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
        TIFPupilInfo outline = items[indices[0]].Pupil;
        if (!outline.Valid || !outline.Manual) {
            TDoubleImage mean(w, h, 0.0);
            for (const TDoubleImage* f : frames) {
                const double* s = f->data();
                double* d = mean.data();
                for (std::size_t i = 0; i < mean.size(); ++i) d[i] += s[i] / n;
            }
            outline = DetectPupil(mean, optics.ObstructionRatio);
            outline.Manual = false;
            if (!outline.Valid) {
                phase.Error = "mirror outline not found - enter it manually";
                return false;
            }
        }
        // How far the frames moved: the largest distance between the accepted frame centres.
        double shift = 0.0;
        std::vector<std::pair<double, double>> centres;
        for (int k = 0; k < n; ++k) {
            CheckStop("Frame registration", 0.05 + 0.1 * k / n);
            const TIFPupilInfo p = RegisterFramePupil(*frames[k], outline);
            // A moved camera moves the mirror but keeps its size. A frame circle whose radius is
            // off by more than 2 % was measured on a dark fringe at the rim, not on the rim
            // (nearly nulled PSI frames do that), and would report a shift that never happened.
            if (!p.Valid || !(std::fabs(p.R - outline.R) < kFrameRadiusAgreement * outline.R)) continue;
            for (const auto& [cx, cy] : centres) shift = std::max(shift, std::hypot(p.CX - cx, p.CY - cy));
            centres.emplace_back(p.CX, p.CY);
        }
        // The other frames take the series outline as theirs, not as set by hand: they would
        // otherwise keep it for good, even after the first frame's outline is changed.
        for (int k = 0; k < n; ++k) {
            TIFImageItem& it = items[indices[k]];
            if (k == 0) {
                it.Pupil = outline;
            } else if (!it.Pupil.Manual) {
                it.Pupil = outline;
                it.Pupil.Manual = false;
            }
        }
        std::vector<TDoubleImage> cleaned;
        double stripeAmplitude = 0.0;
        if (options.RemoveStripes) {
            cleaned.reserve(frames.size());
            for (int k = 0; k < n; ++k) {
                cleaned.push_back(CopyDoubleImage(*frames[k]));
                double colAmp = 0.0, rowAmp = 0.0;
                if (RemoveBackgroundStripes(cleaned.back(), outline, colAmp, rowAmp))
                    stripeAmplitude =
                        std::max(stripeAmplitude, std::hypot(colAmp, rowAmp) /
                                                      std::max(MeanInPupil(cleaned.back(), outline), 1e-12));
                frames[k] = &cleaned.back();
            }
        }
        CheckStop("PSI phase", 0.2);
        ComputePsiPhase(phase, frames, items[indices[0]].MaxValue, steps, outline, optics, options);
        phase.IsPsi = true;
        phase.PsiFrames = n;
        phase.FrameShiftPx = shift;
        phase.StripeAmplitude = stripeAmplitude;
        cleaned.clear();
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

bool EvaluatePsiSeries(TIFImageItems& items, const TIntArray& indices, const TIFOptics& optics,
                       const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf) {
    TIFEngineScope scope;
    phase = TIFPhaseResult{};
    wf = TIFWavefront{};
    TIFPhaseResult ph;
    TIFWavefront w;
    const bool ok = EvaluatePsiSteps(items, indices, optics, options, ph, w);
    phase = std::move(ph);
    wf = std::move(w);
    return ok;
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
