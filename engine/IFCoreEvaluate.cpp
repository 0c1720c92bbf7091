// One carrier-fringe interferogram: outline, stripes, phase, unwrapping, refinement, and the
// building of its wavefront with the corrections of the test.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "IFBackground.h"
#include "IFCarrier.h"
#include "IFCore.h"
#include "IFCoreInternal.h"
#include "IFPupil.h"
#include "IFUnwrap.h"
#include "IFWavefrontMath.h"
#include "VexoParallel.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

constexpr double kPi = 3.14159265358979323846;

int CountSet(const TByteMask& m) {
    int n = 0;
    for (std::uint8_t v : m)
        if (v) ++n;
    return n;
}

bool BuildWavefrontSteps(const TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                         TIFPhaseResult& phase, TIFWavefront& wf);

}  // namespace

double CarrierPeakContrast(const TIFPhaseResult& phase) {
    const int n = phase.FftSize;
    if (n <= 0 || !phase.Spectrum.sameShape(n, n)) return 0.0;
    const double kx = phase.CarrierBinX, ky = phase.CarrierBinY;
    const double k = std::hypot(kx, ky);
    if (!(k > 1.0)) return 0.0;
    // Power summed over the 3 x 3 bins around a signed frequency, from the display spectrum
    // (log(1 + power / scale), zero frequency at n / 2).
    auto power3 = [&](int fx, int fy) {
        double sum = 0.0;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j) {
                const int r = (((fy + i + n / 2) % n) + n) % n;
                const int c = (((fx + j + n / 2) % n) + n) % n;
                sum += std::expm1(phase.Spectrum[r][c]);
            }
        return sum;
    };
    // The same distance from zero frequency at right angles: the low frequencies of the pupil's
    // brightness profile and the noise are about as strong there, a carrier is not.
    const double at = power3(phase.CarrierBinX, phase.CarrierBinY);
    const double across = power3(-phase.CarrierBinY, phase.CarrierBinX);
    return across > 0 ? at / across : std::numeric_limits<double>::infinity();
}

std::string FringeCheckError(const TIFPhaseResult& phase) {
    if (CarrierPeakContrast(phase) < kMinCarrierPeakRatio)
        return "no carrier fringes: the spectrum shows no peak at a carrier frequency (a blank image or "
               "fringes too faint) - check the image and its outline";
    if (phase.PhaseNoise > kUnusablePhaseNoise)
        return IFText(
            "no usable fringes: the carrier peak does not stand out of the noise (phase noise %.2f rad) - "
            "check the image and its outline",
            {phase.PhaseNoise});
    if (phase.Contrast < kUnusableContrast)
        return IFText("fringe contrast %.3f is too low to evaluate (at least %.2f needed)",
                      {phase.Contrast, kUnusableContrast});
    return std::string();
}

double MeanInPupil(const TDoubleImage& image, const TIFPupilInfo& pupil) {
    const int h = image.height(), w = image.width();
    if (h == 0 || w == 0 || !(pupil.R >= 0)) return 0.0;
    const int r0 = std::max(0, FloorToInt(pupil.CY - pupil.R));
    const int r1 = std::min(CeilToInt(pupil.CY + pupil.R), h - 1);
    const int c0 = std::max(0, FloorToInt(pupil.CX - pupil.R));
    const int c1 = std::min(CeilToInt(pupil.CX + pupil.R), w - 1);
    const double r2 = pupil.R * pupil.R;
    double sum = 0.0;
    long long n = 0;
    for (int y = r0; y <= r1; ++y) {
        const double dy = y - pupil.CY;
        for (int x = c0; x <= c1; ++x) {
            const double dx = x - pupil.CX;
            if (dx * dx + dy * dy <= r2) {
                sum += image[y][x];
                ++n;
            }
        }
    }
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

void RefinePhase(TIFPhaseResult& phase, const TIFAnalysisOptions& options) {
    const int h = phase.Unwrapped.height(), w = phase.Unwrapped.width();
    if (h == 0 || !phase.Mask.sameShape(phase.Unwrapped) || !phase.PupilMask.sameShape(phase.Unwrapped))
        return;
    if (!(phase.PupilR > 0)) return;
    const int count = CountSet(phase.Mask);
    if (count < 100) return;
    const int s = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<float>(count) / 40000.0f))));
    const bool useJumps = phase.JumpMask.sameShape(phase.Unwrapped);
    TDoubleVector xs, ys, vs;
    for (int r = 0; r < h; r += s)
        for (int c = 0; c < w; c += s) {
            if (!phase.Mask[r][c]) continue;
            if (useJumps && phase.JumpMask[r][c]) continue;
            xs.push_back((c - phase.PupilX) / phase.PupilR);
            ys.push_back((phase.PupilY - r) / phase.PupilR);
            vs.push_back(phase.Unwrapped[r][c]);
        }
    const int order = std::clamp(options.ZernikeOrder, 2, 10);
    const int terms = ZernikeTermCount(order);
    TDoubleVector coefs;
    if (!FitZernikeFirst(xs, ys, vs, terms, coefs)) return;
    // Samples of a wrong fringe order sit a multiple of 2 pi off the model; drop them and refit.
    for (int pass = 0; pass < 2; ++pass) {
        TDoubleVector res(vs.size());
        for (std::size_t i = 0; i < vs.size(); ++i)
            res[i] = std::fabs(vs[i] - ZernikeSum(coefs, xs[i], ys[i]));
        const double threshold = std::max(5.9304 * MedianOfVector(res), kPi);
        TDoubleVector kx, ky, kv;
        for (std::size_t i = 0; i < vs.size(); ++i)
            if (res[i] <= threshold) {
                kx.push_back(xs[i]);
                ky.push_back(ys[i]);
                kv.push_back(vs[i]);
            }
        if (kv.size() == vs.size() || kv.size() < 100) break;
        TDoubleVector refit;
        if (!FitZernikeFirst(kx, ky, kv, terms, refit)) return;
        coefs = std::move(refit);
        xs = std::move(kx);
        ys = std::move(ky);
        vs = std::move(kv);
    }
    TDoubleImage model;
    model.assignUninitialized(w, h);
    // Up to 66 terms at every pupil cell of a crop of up to about 800 x 800: the costliest loop
    // of the pass after its transforms, spread over rows on a few threads (0 outside the pupil).
    ParallelRows(h, static_cast<std::size_t>(w), [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < w; ++c)
                model[r][c] = phase.PupilMask[r][c] ? ZernikeSum(coefs, (c - phase.PupilX) / phase.PupilR,
                                                                 (phase.PupilY - r) / phase.PupilR)
                                                    : 0.0;
    });

    // The second demodulation replaces the wrapped phase, the modulation and the mask; when
    // its unwrapping fails they all go back, so that they still belong to Unwrapped.
    TDoubleImage savedPhase = phase.Phase;
    TDoubleImage savedModulation = phase.Modulation;
    TByteMask savedMask = phase.Mask;
    const double savedContrast = phase.Contrast;
    const double savedRemoved = phase.RemovedFraction;
    const bool savedRefined = phase.Refined;

    auto restore = [&] {
        phase.Phase = std::move(savedPhase);
        phase.Modulation = std::move(savedModulation);
        phase.Mask = std::move(savedMask);
        phase.Contrast = savedContrast;
        phase.RemovedFraction = savedRemoved;
        phase.Refined = savedRefined;
    };
    // The demodulation marks its work as refined; when it could not run, Phase is still the
    // full wrapped phase, not the residual against the model, and must not be unwrapped as one.
    phase.Refined = false;
    RefineCarrierPhase(phase, model, options);
    if (!phase.Refined) {
        restore();
        return;
    }
    if (!phase.MaskCopy.empty()) {
        phase.Mask = phase.MaskCopy;
        ApplyModulationMask(phase, phase.PupilMask, options.MinContrastRel);
    }
    TDoubleImage unwrapped;
    TByteMask jumpMask;
    int jumpPixels = 0, residues = 0, regions = 0;
    // The residual against the model mostly changes by far less than pi between neighbours:
    // then it is its own unwrapping and the serial flood fill is not needed.
    const bool ok = phase.Phase.sameShape(phase.Unwrapped) &&
                    (UnwrapSmallSteps(phase.Phase, phase.Mask, unwrapped, jumpMask) ||
                     UnwrapPhase(phase.Phase, phase.Modulation, phase.Mask, unwrapped, jumpMask, jumpPixels,
                                 residues, regions)) &&
                    unwrapped.sameShape(phase.Unwrapped);
    if (!ok) {
        restore();
        return;
    }
    ParallelRows(h, static_cast<std::size_t>(w), [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < w; ++c)
                if (phase.Mask[r][c]) phase.Unwrapped[r][c] = model[r][c] + unwrapped[r][c];
    });
    phase.JumpMask = std::move(jumpMask);
    phase.JumpPixels = jumpPixels;
}

namespace {

// Source is the item's image; it is passed apart so that an evaluation beside others can read
// the caller's image while it changes only its own copy of the item's other fields.
bool EvaluateInterferogramSteps(const TDoubleImage& source, TIFImageItem& item, const TIFOptics& optics,
                                const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf) {
    if (!item.Loaded) {
        phase.Error = "image not loaded";
        return false;
    }
    try {
        if (IsWftFile(item.File)) return ImportWftWavefront(item, options, phase, wf);
        if (!item.Pupil.Valid) {
            CheckStop("Pupil", 0.05);
            TIFPupilInfo found = DetectPupil(source, optics.ObstructionRatio);
            found.Manual = false;
            item.Pupil = found;
            if (!item.Pupil.Valid) {
                phase.Error = "mirror outline not found - enter it manually";
                return false;
            }
        }
        const TIFPupilInfo pupil = item.Pupil;
        const TDoubleImage* image = &source;
        TDoubleImage cleaned;
        double stripeAmplitude = 0.0;
        if (options.RemoveStripes) {
            // The image is copied only when there are stripes to take out.
            double colAmp = 0.0, rowAmp = 0.0;
            if (RemoveBackgroundStripes(source, pupil, cleaned, colAmp, rowAmp)) {
                stripeAmplitude = std::hypot(colAmp, rowAmp) / std::max(MeanInPupil(cleaned, pupil), 1e-12);
                image = &cleaned;
            }
        }
        CheckStop("FFT", 0.15);
        ExtractCarrierPhase(phase, *image, item.MaxValue, pupil, optics, options);
        phase.StripeAmplitude = stripeAmplitude;
        cleaned.clear();
        if (!phase.Valid) {
            if (phase.Error.empty()) phase.Error = "phase extraction failed";
            return false;
        }
        // A phase from fringes the method cannot use is no measurement: the item fails and is
        // not averaged, instead of adding a wavefront of noise.
        const std::string unusable = FringeCheckError(phase);
        if (!unusable.empty()) {
            phase.Valid = false;
            phase.Error = unusable;
            return false;
        }
        CheckStop("Unwrapping", 0.5);
        if (!UnwrapPhaseResult(phase)) return false;
        if (options.Refine) {
            CheckStop("Refinement", 0.6);
            // Three passes: each demodulates against a model fitted to the phase of the one
            // before (which also corrects the unwrapping where jumps remained), so its residual
            // is smaller, and so is what the window of the fit leaves of it at the rim.
            for (int pass = 0; pass < 3; ++pass) RefinePhase(phase, options);
        }
        wf = TIFWavefront{};
        return BuildWavefront(item, optics, options, phase, wf);
    } catch (const std::bad_alloc&) {
        phase.Valid = false;
        phase.Error = "not enough memory to evaluate the interferogram";
        wf = TIFWavefront{};
        return false;
    }
}

}  // namespace

bool EvaluateInterferogram(TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                           TIFPhaseResult& phase, TIFWavefront& wf) {
    return EvaluateInterferogramOf(item.Image, item, optics, options, phase, wf);
}

bool EvaluateInterferogramOf(const TDoubleImage& source, TIFImageItem& item, const TIFOptics& optics,
                             const TIFAnalysisOptions& options, TIFPhaseResult& phase, TIFWavefront& wf) {
    return RunEvaluation(phase, wf, [&](TIFPhaseResult& ph, TIFWavefront& w) {
        return EvaluateInterferogramSteps(source, item, optics, options, ph, w);
    });
}

void MeasureMapResidual(const TIFWavefront& wf, TIFPhaseResult& phase) {
    phase.MapRms = phase.NonModalRms = kIFNaN;
    if (!wf.Valid || wf.Coefs.empty() || !wf.Map.sameShape(wf.N, wf.N) || !wf.Mask.sameShape(wf.N, wf.N))
        return;
    double pv = 0.0;
    TDoubleImage low = CopyDoubleImage(wf.Map);
    TDoubleVector fitted;
    if (RemoveZernikeModes(low, wf.Mask, TIntArray{0, 1, 2, 4}, fitted))
        MapPVAndRMS(low, wf.Mask, pv, phase.MapRms);
    TDoubleImage rest = ZernikeToMap(wf.Coefs, wf.N, wf.Mask);
    for (int r = 0; r < wf.N; ++r)
        for (int c = 0; c < wf.N; ++c) rest[r][c] = wf.Mask[r][c] ? wf.Map[r][c] - rest[r][c] : 0.0;
    MapPVAndRMS(rest, wf.Mask, pv, phase.NonModalRms);
}

double SphericalTermOfMap(const TDoubleImage& map, const TByteMask& mask) {
    TDoubleImage copy = CopyDoubleImage(map);
    TDoubleVector coefs;
    if (!RemoveZernikeModes(copy, mask, TIntArray{0, 1, 2, 4, 12}, coefs)) return 0.0;
    return coefs.size() >= 13 ? coefs[12] : 0.0;
}

bool BuildWavefront(const TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                    TIFPhaseResult& phase, TIFWavefront& wf) {
    TIFEngineScope scope;
    wf = TIFWavefront{};
    CheckStop("Wavefront", 0.75);
    TIFWavefront built;
    const bool ok = BuildWavefrontSteps(item, optics, options, phase, built);
    wf = std::move(built);
    return ok;
}

namespace {

bool BuildWavefrontSteps(const TIFImageItem& item, const TIFOptics& optics, const TIFAnalysisOptions& options,
                         TIFPhaseResult& phase, TIFWavefront& wf) {
    const double obstruction = std::max(optics.ObstructionRatio, item.Pupil.Obstruction);
    wf = BuildWavefrontFromPhase(phase, optics.WavelengthNm, obstruction, options.EdgeMaskPct, 0,
                                 item.Pupil.ObsDX, item.Pupil.ObsDY);
    if (!wf.Valid) {
        phase.Error = "no wavefront map";
        wf = TIFWavefront{};
        return false;
    }
    // The grading reads it from the phase; the note tells the user where the map ends.
    phase.OutsideFraction = wf.OutsideFraction;
    if (wf.OutsideFraction > kOutsideFrameNoted)
        wf.Notes += IFText(
                        "%.1f %% of the mirror lies outside the camera frame: no wavefront there, the "
                        "Zernike fit extrapolates it.",
                        {100.0 * wf.OutsideFraction}) +
                    kCrLf;
    const int n = wf.N;
    TDoubleImage& map = wf.Map;
    const TByteMask& mask = wf.Mask;
    TDoubleImage nullMap;

    if (item.Invert) {
        for (double& v : map) v = -v;
        wf.Inverted = true;
        wf.Notes += std::string("Wavefront inverted (manual setting).") + kCrLf;
    }

    if (optics.TestType == kTestCentreOfCurvature && optics.ArtificialNull && optics.ConicTarget != 0) {
        const TDoubleImage null =
            ArtificialNullMap(n, mask, optics.ConicTarget, optics.RocMm, optics.DiameterMm);
        const double h = SphericalTermOfMap(map, mask);
        const double k = SphericalTermOfMap(null, mask);
        if (options.AutoInvert && !item.Invert && std::fabs(k) > 20 && h * k < 0 &&
            0.3 * std::fabs(k) < std::fabs(h)) {
            for (double& v : map) v = -v;
            wf.Inverted = true;
            wf.AutoInverted = true;
            wf.Notes +=
                IFText(
                    "Wavefront inverted automatically: spherical term %.0f nm had the opposite sign of the "
                    "artificial null (%.0f nm).",
                    {h, k}) +
                kCrLf;
        }
        nullMap.assign(n, n, 0.0);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                if (mask[r][c]) {
                    map[r][c] -= null[r][c];
                    nullMap[r][c] = null[r][c];
                }
        wf.Notes += IFText("Artificial null of the conic %.3f subtracted (spherical term %.0f nm OPD).",
                           {optics.ConicTarget, k}) +
                    kCrLf;
    }

    const double f = optics.TestType == kTestCentreOfCurvature ? optics.RocMm
                     : optics.TestType == kTestAutocollimation ? optics.FocalMm
                                                               : 0.0;
    if (optics.BathCorrection && optics.BeamSepMm > 0 && f > 0) {
        const TDoubleVector coefs =
            BathAstigmatismCoefs(optics.BeamSepMm, optics.BeamAngleDeg, f, optics.DiameterMm);
        const TDoubleImage bath = ZernikeToMap(coefs, n, mask);
        if (nullMap.empty()) nullMap.assign(n, n, 0.0);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                map[r][c] -= bath[r][c];
                nullMap[r][c] += bath[r][c];
            }
        // Peak-to-valley of the unit-RMS astigmatism: 2 sqrt(6) times its coefficient.
        const double pv = 2.0 * std::sqrt(6.0) * std::hypot(coefs[3], coefs[5]);
        wf.Notes += IFText("Bath astigmatism %.1f nm PV OPD subtracted (beam separation %.1f mm).",
                           {pv, optics.BeamSepMm}) +
                    kCrLf;
    }

    const double t = TestFactor(optics.TestType);
    if (t != 1.0) {
        for (double& v : map) v *= t;
        for (double& v : nullMap) v *= t;
    }
    if (options.SmoothPx > 0) SmoothMapGaussian(map, mask, options.SmoothPx);

    wf.Terms = ZernikeTermCount(std::clamp(options.ZernikeOrder, 2, 14));
    if (!FitZernikeOnMap(map, mask, wf.Terms, wf.Coefs)) {
        phase.Error = "Zernike fit failed";
        wf.Valid = false;
        return false;
    }
    wf.NullMap = std::move(nullMap);
    if (!wf.NullMap.empty() && !FitZernikeOnMap(wf.NullMap, mask, wf.Terms, wf.NullCoefs)) {
        phase.Error = "Zernike fit failed";
        wf.Valid = false;
        return false;
    }
    MeasureMapResidual(wf, phase);
    return true;
}

}  // namespace

}  // namespace vexo
