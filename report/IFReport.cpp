/*
 * Turns a finished interferogram evaluation into text and files: the protocol, a short summary, a
 * Zernike CSV table and a .wft wavefront. BuildProtocolText hands one TLines object through the
 * section functions in a fixed order; they append lines and Join produces the final text. Numbers
 * that may be missing go through FloatOrDash, so NaN and infinity print as a dash and callers can
 * divide without checking first. An invalid result ends the protocol early and makes both exports
 * throw. The only shared state is the replaceable clock, which is guarded by a mutex.
 */
#include "IFReport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "IFFFT.h"
#include "IFWavefrontMath.h"
#include "VexoAtomicWrite.h"
#include "VexoCalibration.h"
#include "VexoCommon.h"
#include "VexoTypes.h"
#include "VexoWft.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Join ends lines with this pair, and ReliabilityLine splits at it and steps over it with a fixed
// 2, so its length matters there.
constexpr const char* kCrLf = "\r\n";

// Guards gClock, which SetProtocolClock writes and ProtocolNow copies.
std::mutex gClockLock;
// Source of the protocol date; while it is empty the local time is used.
TProtocolClock gClock;

TProtocolTime LocalNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

TProtocolTime ProtocolNow() {
    // The clock is copied under the lock and called after the lock is released. A clock that
    // itself calls SetProtocolClock would otherwise block forever, because std::mutex cannot be
    // locked twice by one thread.
    TProtocolClock clock;
    {
        std::lock_guard<std::mutex> lock(gClockLock);
        clock = gClock;
    }
    return clock ? clock() : LocalNow();
}

std::string Pad(int v, int width) {
    // Widened before the sign is changed, since the smallest int has no positive counterpart.
    // Zeros are added to the digits and the sign comes last: 7 at width 2 gives "07" and -5 gives
    // "-05". Longer numbers are not cut.
    std::string s = FormatIntInv(v < 0 ? -static_cast<long long>(v) : v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return v < 0 ? "-" + s : s;
}

std::string Int(long long v) { return FormatIntInv(v); }

// The name after the last folder delimiter; sets made on Windows carry backslashes.
std::string FileNameOnly(const std::string& path) {
    // Both delimiters count on any system: "C:\sets\a.tif" gives "a.tif". A path without a
    // delimiter comes back whole, and one that ends in a delimiter gives an empty name.
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// A table cell must not break its row or shift the columns.
std::string Cell(std::string s) {
    // Each character is replaced one for one, so CR LF becomes two spaces.
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

// Drops spaces and control characters at the end; leading ones stay. The comparison is unsigned
// because bytes of UTF-8 letters are 128 or more and would be negative, and so trimmed, where char
// is signed.
std::string TrimRightLow(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && static_cast<unsigned char>(s[e - 1]) < 33) --e;
    return std::string(s.substr(0, e));
}

// Collects the protocol as lines without their breaks. The break is added in Join alone, so the
// text gets the same line ending throughout.
class TLines {
  public:
    // The line is stored as given. Text that may contain breaks goes through AddText or Cell
    // instead.
    void Add(const std::string& line) { lines_.push_back(line); }
    void Blank() { lines_.emplace_back(); }
    // A multi-line text, trimmed at the end; its own breaks (CR LF, CR or LF) become lines.
    void AddText(std::string_view text) {
        // Example: "a", CR LF, LF, "b" gives the three lines "a", empty and "b". An empty text
        // still adds one empty line, so callers that want none test for that first.
        std::string t = TrimRightLow(text);
        size_t p = 0;
        while (true) {
            size_t e = t.find_first_of("\r\n", p);
            if (e == std::string::npos) {
                lines_.push_back(t.substr(p));
                return;
            }
            lines_.push_back(t.substr(p, e - p));
            // CR LF counts as one break, so it is skipped as a pair; a lone CR or LF is skipped as
            // one character.
            p = (t[e] == '\r' && e + 1 < t.size() && t[e + 1] == '\n') ? e + 2 : e + 1;
        }
    }
    // The last line gets a break as well, so the text ends with CR LF.
    std::string Join() const {
        std::string s;
        for (const std::string& l : lines_) {
            s += l;
            s += kCrLf;
        }
        return s;
    }

  private:
    std::vector<std::string> lines_;
};

// The flags may be shorter than the list of modes. A mode without a flag, or a negative index,
// counts as not removed.
bool FlagSet(const TBoolArray& flags, int j) {
    return j >= 0 && j < static_cast<int>(flags.size()) && flags[static_cast<size_t>(j)];
}

// Reads a vector that may be too short. The table code passes NAN where a dash should appear and 0
// where a missing coefficient means none.
double At(const TDoubleVector& v, size_t i, double def) { return i < v.size() ? v[i] : def; }

void HeadSection(TLines& out, const TIFOptics& o, const std::string& version) {
    out.Add("VEXOIF - PROTOCOL");
    out.Add("Program version: " + version);
    // The clock is read once, so that date and time belong to the same moment even at midnight.
    const TProtocolTime t = ProtocolNow();
    out.Add("Date: " + Pad(t.Year, 4) + "-" + Pad(t.Month, 2) + "-" + Pad(t.Day, 2) + " " + Pad(t.Hour, 2) +
            ":" + Pad(t.Minute, 2));
    if (!o.Title.empty()) out.Add("Optics: " + o.Title);
    out.Blank();
}

void OpticsSection(TLines& out, const TIFOptics& o) {
    out.Add("OPTICS AND TEST");
    out.Add("Test: " + TestTypeName(o.TestType) + " - " + TestTypeText(o));
    // The ratio is stored as a fraction of the diameter: 0.2 prints as 20.0 %.
    out.Add("Aperture: " + FloatOrDash(o.DiameterMm, 2) + " mm, central obstruction " +
            FloatOrDash(100 * o.ObstructionRatio, 1) + " % (entered)");
    // The switch alone is not enough: with a separation of zero, a negative one or NaN the
    // correction is not mentioned.
    const bool bath = o.BathCorrection && o.BeamSepMm > 0;
    const std::string bathText = "Bath astigmatism subtracted: beam separation " +
                                 FloatOrDash(o.BeamSepMm, 2) + " mm at " + FloatOrDash(o.BeamAngleDeg, 1) +
                                 " deg";
    if (o.TestType == 0) {
        std::string l = "Focal length: " + FloatOrDash(o.FocalMm, 2) + " mm";
        // Focal length over aperture: 1000 mm and 200 mm give f/5.00. Without a positive diameter
        // the ratio is left out.
        if (o.DiameterMm > 0) l += " (f/" + FloatOrDash(o.FocalMm / o.DiameterMm, 2) + ")";
        out.Add(l);
        if (bath) out.Add(bathText + " (system as one mirror of the focal length)");
    } else if (o.TestType == 1) {
        std::string l = "Radius of curvature: " + FloatOrDash(o.RocMm, 2) + " mm";
        // A mirror has half its radius of curvature as focal length, so 2400 mm at 200 mm aperture
        // is 1200 / 200 = f/6.00.
        if (o.DiameterMm > 0) l += " (f/" + FloatOrDash(o.RocMm * 0.5 / o.DiameterMm, 2) + ")";
        out.Add(l);
        out.Add("Target conic constant: " + FloatOrDash(o.ConicTarget, 4));
        out.Add(o.ArtificialNull
                    ? "Artificial null: OPD of the target conic at the centre of curvature subtracted"
                    : "Artificial null: off");
        if (bath) out.Add(bathText);
    }
    out.Add("Wavelength: " + FloatOrDash(o.WavelengthNm, 1) + " nm");
    out.Blank();
}

// Describes the first valid phase-shifting result and returns, because the used images form one
// series. Without such a result nothing is printed.
void PsiBlock(TLines& out, const std::vector<TIFPhaseResult>& phases) {
    for (const TIFPhaseResult& p : phases) {
        if (!p.Valid || !p.IsPsi) continue;
        out.Add("PSI: " + Int(p.PsiFrames) + " frames, " + Cell(p.MethodText));
        std::string given = "PSI steps entered [deg]:";
        // NaN marks a step that was not entered, shown as a question mark to tell it from a number
        // that could not be computed.
        for (double s : p.StepsGiven) given += std::isnan(s) ? " ?" : " " + FloatOrDash(s, 1);
        out.Add(given);
        std::string est = "PSI steps estimated (AIA) [deg]:";
        for (double s : p.StepsEstimated) est += " " + FloatOrDash(s, 1);
        if (!p.AiaConverged) est += " (not converged)";
        out.Add(est);
        if (!std::isnan(p.StepScale))
            out.Add("Phase shifter: real / entered steps " + FloatOrDash(p.StepScale, 3) + ", residual " +
                    FloatOrDash(p.StepRmsDeg, 1) + " deg RMS");
        // A shift is a comparison between frames, so fewer than two measured frames give no value.
        // With 4 of 5 frames measured the line ends in "(1 of 5 frames could not be measured)".
        std::string shift = "Largest shift of the pupil between the frames: ";
        if (p.FrameShiftFrames < 2)
            shift += "not measured";
        else
            shift += FloatOrDash(p.FrameShiftPx, 1) + " px";
        if (p.FrameShiftFrames < p.PsiFrames)
            shift += " (" + Int(p.PsiFrames - p.FrameShiftFrames) + " of " + Int(p.PsiFrames) +
                     " frames could not be measured)";
        out.Add(shift);
        return;
    }
}

void EvaluationSection(TLines& out, const TIFMeasurement& m, const std::vector<TIFPhaseResult>& phases) {
    const TIFAnalysisOptions& op = m.Options;
    out.Add("EVALUATION");
    // Method 0 is the evaluation of single interferograms by their carrier fringes; any other
    // value is reported as phase shifting, with the data of the series from PsiBlock.
    if (op.Method == 0) {
        out.Add(
            "Method: Fourier transform of one interferogram with carrier fringes (Takeda), fringe "
            "extrapolation outside the pupil (Gerchberg)");
        std::string l = "Sideband filter " + FloatOrDash(op.FilterRel, 2) + " x carrier, DC region " +
                        FloatOrDash(op.DCRadius, 1) + " fringes, " + Int(op.ExtrapolateIter) +
                        " extrapolation iterations, rim " + FloatOrDash(op.EdgeMaskPct, 1) + " %";
        if (op.Refine) l += ", second pass (adaptive demodulation)";
        out.Add(l);
    } else {
        out.Add("Method: phase shifting (PSI) - the used images in the order of the list are one series");
        PsiBlock(out, phases);
        out.Add("Rim excluded " + FloatOrDash(op.EdgeMaskPct, 1) + " %");
    }
    out.Add("Fourier transforms: " + FftEngineDescription());
    std::string z = "Zernike fit: radial order " + Int(op.ZernikeOrder) + " (" +
                    Int(ZernikeTermCount(op.ZernikeOrder)) + " modes)";
    if (op.SmoothPx > 0) z += ", Gaussian smoothing sigma " + FloatOrDash(op.SmoothPx, 1) + " px";
    out.Add(z);
    // Piston, tilt and defocus are named without a condition; the other terms depend on the
    // options.
    std::string r = "Removed for the map and the metrics: piston, tilt, defocus";
    if (op.RemoveAstig) r += ", astigmatism";
    if (op.RemoveComa) r += ", coma";
    if (op.RemoveSpherical) r += ", spherical aberration";
    out.Add(r);
    const TIFDarkFrame& d = m.Dark;
    // A single dark frame without further calibration files is named directly. Otherwise it is
    // merged with the list, and the summary appears when at least one file remains. Enabled
    // calibration without any file prints no line here.
    if (d.Enabled && !d.File.empty() && CalibFileCount(d.Files) == 0)
        out.Add("Dark frame: " + FileNameOnly(d.File));
    else if (d.Enabled && CalibFileCount(MergeSingleDark(d.Files, d.File)) >= 1)
        out.Add("Calibration frames: " + CalibFilesSummary(d.File, d.Files));
    if (d.Enabled) {
        // Counts the enabled images whose calibration failed. The first reason stands for all of
        // them, so different later reasons are not listed.
        int notApplied = 0;
        std::string why;
        for (const TIFImageItem& it : m.Images)
            if (it.Enabled && !it.CalibrationError.empty()) {
                if (why.empty()) why = it.CalibrationError;
                ++notApplied;
            }
        if (notApplied > 0)
            out.Add("Calibration frames NOT applied to " + Int(notApplied) + " interferogram(s): " + why);
    }
    std::string n = "Noise and contrast: ";
    if (op.RemoveStripes) n += "sensor banding removed when found; ";
    if (op.AdaptiveFilter) n += "sideband window narrowed for noisy images; ";
    // A threshold of 0.2 prints "contrast below 0.20 x median left out"; zero or less means that
    // no contrast mask is used.
    n += op.MinContrastRel > 0 ? "contrast below " + FloatOrDash(op.MinContrastRel, 2) + " x median left out"
                               : "no contrast mask";
    out.Add(n);
    out.Blank();
}

// Writes one row per image. Images, phase results and wavefronts belong together by index; the
// last two lists may be shorter, and cells without data get a dash. Each branch must add the same
// number of cells, or the values would slide under the wrong headings.
void InterferogramSection(TLines& out, const TIFMeasurement& m, const std::vector<TIFPhaseResult>& phases,
                          const std::vector<TIFWavefront>& wavefronts, const TIFResult& result) {
    const double lambda = m.Optics.WavelengthNm;
    out.Add("INTERFEROGRAMS");
    out.Add(
        "#\tfile\tuse\trotation [deg]\tPSI step [deg]\tinverted\tpupil x, y, r [px]\tobstruction\t"
        "fringes\tcontrast\tunwrap errors [px]\tRMS [nm]\tphase noise [nm OPD]\tleft out [%]\tnote");
    // A result without removed flags still leaves out piston, tilt and defocus; astigmatism 45
    // (term 3) is only removed on request, like everywhere else.
    const TBoolArray fallbackFlags = {true, true, true, false, true};
    // Both choices outlive the loop, so a reference is enough. The order is that of the
    // coefficients, starting with piston.
    const TBoolArray& flags = result.RemovedFlags.empty() ? fallbackFlags : result.RemovedFlags;
    for (size_t i = 0; i < m.Images.size(); ++i) {
        const TIFImageItem& it = m.Images[i];
        const TIFPhaseResult* ph = i < phases.size() ? &phases[i] : nullptr;
        const TIFWavefront* wf = i < wavefronts.size() ? &wavefronts[i] : nullptr;
        const bool phValid = ph && ph->Valid;
        const bool wfValid = wf && wf->Valid;
        std::vector<std::string> c;
        // Numbers start at 1 and count disabled images too. The averaging table prints the same
        // numbers, so rows of both tables can be matched.
        c.push_back(Int(static_cast<long long>(i) + 1));
        c.push_back(Cell(FileNameOnly(it.File)));
        c.push_back(it.Enabled ? "yes" : "no");
        c.push_back(FloatOrDash(it.RotationDeg, 1));
        // A dash means that the method has no steps; a question mark means that a step was
        // expected but is unknown.
        c.push_back(m.Options.Method != 1       ? "-"
                    : std::isnan(it.PsiStepDeg) ? "?"
                                                : FloatOrDash(it.PsiStepDeg, 1));
        // The state recorded in a valid wavefront wins over the setting of the image, which is
        // shown only when there is no valid wavefront.
        c.push_back((wfValid ? wf->Inverted : it.Invert) ? "yes" : "no");
        const TIFPupilInfo& p = it.Pupil;
        if (p.Valid) {
            std::string s = FloatOrDash(p.CX, 1) + ", " + FloatOrDash(p.CY, 1) + ", " + FloatOrDash(p.R, 1);
            if (p.Manual) s += " (entered)";
            c.push_back(s);
            std::string o = FloatOrDash(p.Obstruction, 3);
            // The offset of the hole is stored in units of the pupil radius. Offsets up to 1e-4
            // are not mentioned; larger ones are given in pixels, for example 0.05 at a radius of
            // 200 px as 10.0.
            if (p.Obstruction > 0 && std::hypot(p.ObsDX, p.ObsDY) > 1e-4)
                o += " (off the centre " + FloatOrDash(p.ObsDX * p.R, 1) + ", " +
                     FloatOrDash(p.ObsDY * p.R, 1) + " px)";
            c.push_back(o);
        } else {
            c.push_back("-");
            c.push_back("-");
        }
        // A wavefront imported from a .wft file has no fringes to describe, so it gets three
        // dashes, one for each of the cells above.
        if (phValid && !ph->ImportedWft) {
            c.push_back(FloatOrDash(ph->Fringes, 1));
            c.push_back(FloatOrDash(ph->Contrast, 2));
            c.push_back(Int(ph->JumpPixels));
        } else {
            c.insert(c.end(), {"-", "-", "-"});
        }
        c.push_back(wfValid ? FloatOrDash(RmsOfKeptTerms(wf->Coefs, flags), 1) : "-");
        // Phase noise is in radians, and one wave is 2 pi. At 632.8 nm, 0.1 rad is 0.1 * 632.8 /
        // 6.2832 = 10.1 nm of OPD.
        c.push_back(phValid && !std::isnan(ph->PhaseNoise)
                        ? FloatOrDash(ph->PhaseNoise * lambda / (2 * kPi), 1)
                        : "-");
        c.push_back(phValid && !ph->ImportedWft ? FloatOrDash(100 * ph->RemovedFraction, 1) : "-");
        // Only one note is shown, and the order of the tests is its priority: an error first, then
        // the import, the automatic inversion and the narrowed window.
        std::string note;
        if (ph && !ph->Valid && !ph->Error.empty())
            note = Cell(ph->Error);
        else if (phValid && ph->ImportedWft)
            note = "imported wavefront (.wft)";
        else if (wf && wf->AutoInverted)
            note = "inverted automatically";
        else if (phValid && ph->NarrowedWindow)
            note = "window narrowed (noise)";
        if (!note.empty()) c.push_back(note);
        std::string row;
        for (size_t k = 0; k < c.size(); ++k) {
            if (k) row += '\t';
            row += c[k];
        }
        if (phValid && ph->StripeAmplitude > 0)
            row += " banding " + FloatOrDash(100 * ph->StripeAmplitude, 1) + " % removed";
        out.Add(row);
    }
    out.Blank();
}

std::string ItemName(const TIFMeasurement& m, int index) {
    // An index outside the image list gives a dash instead of reading past the end.
    if (index < 0 || index >= static_cast<int>(m.Images.size())) return "-";
    return Cell(FileNameOnly(m.Images[static_cast<size_t>(index)].File));
}

// Amplitude and axis angle (degrees) of an astigmatism pair (0 deg, 45 deg).
std::string AstigText(double c, double s) {
    // The two coefficients form a vector whose angle is twice the axis angle, because astigmatism
    // repeats after half a turn. With c = 0 and s = 10, atan2 gives 90 degrees, so the text says
    // 10.0 nm at 45 deg.
    return FloatOrDash(std::hypot(c, s), 1) + " nm RMS at " +
           FloatOrDash(std::atan2(s, c) / 2 * 180 / kPi, 0) + " deg";
}

// Writes the numbers of the combined result, then the averaging table, warnings and notes where
// there are any. Values that do not apply are left out or shown as a dash.
void ResultSection(TLines& out, const TIFMeasurement& m, const TIFResult& r, const TOpticsResult& optics) {
    const double lambda = m.Optics.WavelengthNm;
    out.Add("RESULTS (wavefront error at the focus)");
    out.Add("Reliability: " + ReliabilityName(r.Reliability));
    out.AddText(r.ReliabilityNotes);
    out.Add("Interferograms used: " + Int(r.UsedCount));
    // The same error in three units: 20 nm at 550 nm is lambda/27.5 and 0.0364 waves.
    out.Add("Wavefront RMS: " + FloatOrDash(r.RMS, 1) + " nm (" + LambdaFractionText(r.RMS, lambda) + ", " +
            FloatOrDash(r.RMS / lambda, 4) + " waves)");
    if (!std::isnan(r.RmsStdError))
        out.Add("Standard error of RMS from the scatter of the interferograms: " +
                FloatOrDash(r.RmsStdError, 1) + " nm");
    out.Add("Wavefront PV (Zernike part): " + FloatOrDash(r.ZernikePV, 1) + " nm (" +
            LambdaFractionText(r.ZernikePV, lambda) + ", " + FloatOrDash(r.ZernikePV / lambda, 3) +
            " waves)");
    out.Add("Wavefront PV of the map: " + FloatOrDash(r.PV, 1) + " nm (includes noise and the rim)");
    out.Add("RMS of the Zernike part / of the non-modal residual: " + FloatOrDash(r.ZernikeRMS, 1) + " / " +
            FloatOrDash(r.NonZernikeRMS, 1) + " nm");
    out.Add("Strehl (PSF): " + FloatOrDash(r.Strehl, 3) +
            ", Strehl (Marechal): " + FloatOrDash(r.MarechalStrehl, 3));
    // Surface values and the fitted conic are given only for the test at the centre of curvature.
    if (m.Optics.TestType == 1) {
        out.Add("Surface PV / RMS: " + FloatOrDash(r.SurfacePV, 1) + " / " + FloatOrDash(r.SurfaceRMS, 1) +
                " nm");
        if (!std::isnan(r.BestFitConic)) {
            out.Add("Best fit conic constant: " + FloatOrDash(r.BestFitConic, 4));
            // A target of 0 is a sphere and cannot be divided by. Otherwise -0.95 fitted for a
            // target of -1 gives 95.0 %.
            if (m.Optics.ConicTarget != 0)
                out.Add("Correction (fitted / target conic): " +
                        FloatOrDash(100 * r.BestFitConic / m.Optics.ConicTarget, 1) + " %");
        }
    }
    const size_t entries = r.ItemIndex.size();
    // With a single entry there is nothing to average, so the table needs at least two.
    if (entries >= 2) {
        out.Blank();
        out.Add("AVERAGING");
        out.Add(std::string("#\tinterferogram / series\trotation [deg]\t") +
                (r.StandSeparated ? "RMS w/o astig [nm]" : "RMS [nm]") +
                "\tastig 0 [nm]\tastig 45 [nm]\tstatus");
        for (size_t k = 0; k < entries; ++k) {
            // ItemIndex points into the image list, while the other item arrays run parallel to
            // ItemIndex and are read with k. Mixing up the two indexes would pair an image with
            // the values of another.
            const int idx = r.ItemIndex[k];
            // An entry without a flag counts as rejected.
            const bool used = k < r.ItemUsed.size() && r.ItemUsed[k];
            out.Add(Int(static_cast<long long>(idx) + 1) + "\t" + ItemName(m, idx) + "\t" +
                    FloatOrDash(At(r.ItemRotationDeg, k, NAN), 1) + "\t" +
                    FloatOrDash(At(r.ItemRms, k, NAN), 1) + "\t" + FloatOrDash(At(r.ItemAstig0, k, NAN), 1) +
                    "\t" + FloatOrDash(At(r.ItemAstig45, k, NAN), 1) + "\t" +
                    (used ? "used" : "rejected (outlier)"));
        }
        out.Add(std::string("(RMS in the frame of the optics without the removed modes") +
                (r.StandSeparated ? " and without astigmatism, which is taken apart from the stand's" : "") +
                "; astigmatism as measured, frame of the stand)");
        if (r.StandSeparated) {
            out.Add("Astigmatism of the stand / interferometer: " + AstigText(r.StandAstig0, r.StandAstig45) +
                    " - subtracted");
            out.Add("Astigmatism of the optics: " + AstigText(r.OpticsAstig0, r.OpticsAstig45) +
                    "; residual of the fit " + FloatOrDash(r.StandFitResidual, 1) + " nm");
        }
    }
    if (optics.Valid) out.Add("PSF: Airy radius " + FloatOrDash(optics.AiryRadiusPx, 2) + " PSF pixels");
    // Tested after trimming, so warnings made only of spaces or breaks do not produce an empty
    // heading.
    if (!TrimRightLow(r.Warnings).empty()) {
        out.Blank();
        out.Add("WARNINGS");
        out.AddText(r.Warnings);
    }
    // Wavefront notes come before those of the result, under one common heading that appears when
    // either has text.
    const bool wfNotes = !TrimRightLow(r.Wavefront.Notes).empty();
    const bool resNotes = !TrimRightLow(r.Notes).empty();
    if (wfNotes || resNotes) {
        out.Blank();
        out.Add("NOTES");
        if (wfNotes) out.AddText(r.Wavefront.Notes);
        if (resNotes) out.AddText(r.Notes);
    }
    out.Blank();
}

// The angle each table's sine terms are counted with.
constexpr const char* kAnsiAngleText = "angle clockwise from x, y up (theta = atan2(-y, x))";
// The two formulas differ in the sign of y. For the same point the angles are opposite, so cosine
// terms agree and sine terms change sign; a table must therefore carry the text that fits its own
// coefficients.
constexpr const char* kFringeAngleText = "angle counter-clockwise from x, y up (theta = atan2(y, x))";

// Upper limit of the mode index for the protocol tables and the CSV. A negative count becomes 0
// and gives tables without rows; a count above 120 is cut.
int TermCountOf(const TIFResult& r) { return std::clamp(r.Wavefront.Terms, 0, 120); }

// Prints the coefficients either in Fringe order or in ANSI order, followed by a remark on the
// kind of modes when the pupil has a hole. ShownCoefs is in ANSI order, so the Fringe table
// converts it first, while the removed flags keep their ANSI index.
void ZernikeSection(TLines& out, const TIFMeasurement& m, const TIFResult& r) {
    const double lambda = m.Optics.WavelengthNm;
    const double a = r.AnnularObstruction;
    const int k = TermCountOf(r);
    if (m.Options.ShowFringe) {
        out.Add(
            "ZERNIKE COEFFICIENTS (Fringe / Wyant order Z1 - Z37, unnormalised polynomials, peak value at "
            "the");
        out.Add(a > 0 ? "rim; angle counter-clockwise from x, y up; ANNULAR modes (obstruction " +
                            FloatOrDash(a, 3) + "), wavefront error, all modes) [nm]"
                      : "rim; angle counter-clockwise from x, y up; wavefront error, all modes) [nm]");
        out.Add("Z\tn\tm\tterm\tcoef [nm]\twaves\tnote");
        // Element F - 1 holds Fringe index F.
        const TDoubleVector f = AnsiToFringe(r.ShownCoefs);
        for (int F = 1; F <= 37; ++F) {
            int n = 0, mm = 0;
            if (!FringeNM(F, n, mm)) continue;
            // The test uses the cosine partner, which comes later in ANSI order, so a pair is
            // shown or dropped as a whole. With 5 fitted modes, indexes 0 to 4, astigmatism has 3
            // and 5: both rows are left out although 3 alone would fit.
            if (ZernikeIndex(n, std::abs(mm)) >= k) continue;
            const double v = At(f, static_cast<size_t>(F - 1), 0.0);
            std::string row = Int(F) + "\t" + Int(n) + "\t" + Int(mm) + "\t" + ZernikeName(n, mm) + "\t" +
                              FloatOrDash(v, 2) + "\t" + FloatOrDash(v / lambda, 4);
            // The flag is looked up with the signed mm, so the sine and the cosine term are marked
            // separately.
            if (FlagSet(r.RemovedFlags, ZernikeIndex(n, mm))) row += "\tremoved";
            out.Add(row);
        }
    } else {
        out.Add(
            "ZERNIKE COEFFICIENTS (n, m: ANSI order, unit RMS (Noll normalisation), m > 0 cos, m < 0 sin,");
        // The ANSI terms use the model's angle theta = atan2(-y, x), which runs clockwise as the
        // map is shown; the Fringe table above converts to the counter-clockwise angle.
        out.Add(a > 0 ? std::string(kAnsiAngleText) +
                            "; ANNULAR modes orthonormal on the pupil with the obstruction " +
                            FloatOrDash(a, 3) + "; wavefront error, all modes) [nm]"
                      : std::string(kAnsiAngleText) + "; circle fit; wavefront error, all modes) [nm]");
        out.Add("n\tm\tterm\tcoef [nm]\tsigma [nm]\twaves\tFringe Z\tnote");
        // Starts at 1 because piston is not listed here; the CSV does list it.
        for (int j = 1; j < k; ++j) {
            int n = 0, mm = 0;
            ZernikeNM(j, n, mm);
            const double c = At(r.ShownCoefs, static_cast<size_t>(j), 0.0);
            // Sigma comes from the scatter between interferograms, so one alone gives a dash.
            const bool haveSigma = j < static_cast<int>(r.ShownCoefSigma.size()) && r.UsedCount >= 2;
            // Index 0 means that the mode has no Fringe number.
            const int fi = FringeIndex(n, mm);
            std::string row = Int(n) + "\t" + Int(mm) + "\t" + ZernikeName(n, mm) + "\t" + FloatOrDash(c, 2) +
                              "\t" +
                              (haveSigma ? FloatOrDash(r.ShownCoefSigma[static_cast<size_t>(j)], 2) : "-") +
                              "\t" + FloatOrDash(c / lambda, 4) + "\t" + (fi == 0 ? "-" : Int(fi));
            if (FlagSet(r.RemovedFlags, j)) row += "\tremoved";
            out.Add(row);
        }
    }
    // The remark has three outcomes: annular modes were fitted, circle modes were fitted although
    // the entered ratio or the mask shows a hole, or there is no hole and nothing is said. A
    // negative entered ratio counts as none.
    if (a > 0) {
        out.Add(
            "(Annular Zernike modes: the circle modes orthonormalised on the evaluated pupil, Gram-Schmidt "
            "in the");
        out.Add(
            "ANSI order; their squares add up to the RMS of the Zernike part. The .wft export and DFTFringe "
            "use the");
        out.Add("circle modes.)");
    } else if (std::max(std::max(m.Optics.ObstructionRatio, 0.0),
                        EstimateObstructionRatio(r.Wavefront.Mask)) > 0) {
        out.Add("(Circle Zernike modes fitted on the annular pupil; on an annulus they are not orthogonal.)");
    }
    out.Blank();
}

void MethodSection(TLines& out) {
    out.Add("METHOD");
    out.Add("The interferogram is cut to the pupil, the fringes are extrapolated outside it (Gerchberg),");
    out.Add("the sideband of the carrier is filtered in the spectrum and moved to zero frequency; its phase");
    out.Add("is unwrapped (quality guided). A second pass demodulates the data by the fitted phase (the");
    out.Add("local fringe frequency may depart far from the carrier at the rim). The phase is converted to");
    out.Add("the OPD, scaled by the test type and fitted by Zernike modes. The sign of a single");
    out.Add("interferogram is not known: invert when the wavefront has the wrong sign (at the centre of");
    out.Add("curvature the sign of the spherical term is checked against the artificial null).");
}

// Writes Text to FileName whole or not at all, so an old table survives a failed write.
void SaveTextFile(const std::string& fileName, const std::string& text) {
    WriteFileAtomicOrThrow(fileName, text);
}

}  // namespace

// ---- short texts -------------------------------------------------------------------------

std::string FloatOrDash(double x, int decimals) {
    // Covers NaN and both infinities, which is why a division by a zero wavelength elsewhere ends
    // as a dash.
    if (!std::isfinite(x)) return "-";
    return FormatFixedInv(x, decimals);
}

std::string LambdaFractionText(double value, double wavelengthNm) {
    // Written as a negated comparison so that a wavelength of NaN is refused together with zero
    // and negative ones.
    if (std::isnan(value) || !(wavelengthNm > 0)) return "-";
    // Avoids dividing by an error of practically zero. Ordinary values give for example 55 nm at
    // 550 nm as lambda/10.0.
    if (value <= 1e-9) return "lambda/inf";
    return "lambda/" + FloatOrDash(wavelengthNm / value, 1);
}

// Three lines separated by CR LF with no break at the end, unlike the protocol text.
std::string ResultSummaryText(const TIFResult& result, const TIFOptics& optics) {
    const double lambda = optics.WavelengthNm;
    return "Strehl " + FloatOrDash(result.Strehl, 3) + kCrLf + "RMS " + FloatOrDash(result.RMS, 1) + " nm (" +
           LambdaFractionText(result.RMS, lambda) + ")" + kCrLf + "PV (Zernike part) " +
           FloatOrDash(result.ZernikePV, 1) + " nm (" + LambdaFractionText(result.ZernikePV, lambda) + ")";
}

// Condenses the multi-line reliability notes into one line: "- a" and "- b" on two lines become
// "a; b" after the level name. Results that are invalid, or whose level is neither 0 nor 1, give
// an empty string.
std::string ReliabilityLine(const TIFResult& result) {
    if (!result.Valid || (result.Reliability != 0 && result.Reliability != 1)) return "";
    std::string notes = result.ReliabilityNotes;
    // The position is not advanced after erasing, because the text behind the mark has moved to p.
    for (size_t p = 0; (p = notes.find("- ", p)) != std::string::npos;) notes.erase(p, 2);
    size_t a = 0, b = notes.size();
    while (a < b && static_cast<unsigned char>(notes[a]) < 33) ++a;
    while (b > a && static_cast<unsigned char>(notes[b - 1]) < 33) --b;
    notes = notes.substr(a, b - a);
    std::string joined;
    // Each CR LF turns into "; ", and the rest after the last one is added without it. The
    // trimming before this loop keeps a final break from leaving a stray separator.
    for (size_t p = 0;;) {
        size_t e = notes.find(kCrLf, p);
        if (e == std::string::npos) {
            joined += notes.substr(p);
            break;
        }
        joined += notes.substr(p, e - p) + "; ";
        p = e + 2;
    }
    return "Reliability " + ReliabilityName(result.Reliability) + ": " + joined;
}

// Works for coefficients of unit-RMS modes, whose squares add up. Index 0, piston, never counts:
// for 5, 3, 4 without flags the result is sqrt(9 + 16) = 5. Terms beyond the end of the flags are
// kept.
double RmsOfKeptTerms(const TDoubleVector& coefs, const TBoolArray& removedFlags) {
    double sum = 0;
    for (size_t j = 1; j < coefs.size(); ++j) {
        if (j < removedFlags.size() && removedFlags[j]) continue;
        sum += coefs[j] * coefs[j];
    }
    return std::sqrt(sum);
}

// States how the measured OPD relates to the wavefront. An OPD of 100 nm means a wavefront error
// of 50 nm in autocollimation; at the centre of curvature it means 100 nm at the focus and 50 nm
// on the surface.
std::string TestTypeText(const TIFOptics& optics) {
    switch (optics.TestType) {
        case 0:
            return "autocollimation with a flat mirror (double pass, wavefront = OPD / 2)";
        case 1:
            return "mirror at the centre of curvature (OPD = 2 x surface; wavefront at the focus = OPD)";
        default:
            return "single pass (wavefront = OPD)";
    }
}

// ---- the protocol ------------------------------------------------------------------------

void SetProtocolClock(TProtocolClock clock) {
    std::lock_guard<std::mutex> lock(gClockLock);
    // An empty clock brings back the local time. Setting it affects protocols built afterwards in
    // the whole process.
    gClock = std::move(clock);
}

std::string BuildProtocolText(const TIFMeasurement& measurement,
                              const std::vector<TIFPhaseResult>& phaseResults,
                              const std::vector<TIFWavefront>& wavefronts, const TIFResult& result,
                              const TOpticsResult& opticsResult, const std::string& programVersion) {
    // The sections only append, so the order of these calls is the order of the protocol.
    TLines out;
    HeadSection(out, measurement.Optics, programVersion);
    OpticsSection(out, measurement.Optics);
    EvaluationSection(out, measurement, phaseResults);
    InterferogramSection(out, measurement, phaseResults, wavefronts, result);
    // The head, the settings and the image table are still useful without a result, for instance
    // to see the error of each image. The later sections read result fields that need a valid
    // result.
    if (!result.Valid) {
        out.Add("RESULTS: not available");
        return out.Join();
    }
    ResultSection(out, measurement, result, opticsResult);
    ZernikeSection(out, measurement, result);
    MethodSection(out);
    return out.Join();
}

// ---- CSV and .wft ------------------------------------------------------------------------

void ExportZernikeCsv(const std::string& fileName, const TIFResult& result, const TIFOptics& optics,
                      bool fringe) {
    // Thrown before anything is written, so an existing file stays as it is.
    if (!result.Valid) throw EVexoError("No result to export.");
    const double lambda = optics.WavelengthNm;
    const double a = result.AnnularObstruction;
    const int k = TermCountOf(result);
    TLines out;
    std::string head = fringe
                           ? "# Fringe / Wyant Zernike coefficients (unnormalised), wavefront error, lambda "
                           : "# ANSI Zernike coefficients (unit RMS), wavefront error, lambda ";
    head += FormatFixedInv(lambda, 1) + " nm, ";
    head += fringe ? kFringeAngleText : kAnsiAngleText;
    if (a > 0) head += ", annular modes (obstruction " + FormatFixedInv(a, 3) + ")";
    out.Add(head);
    if (fringe) {
        out.Add("Z;n;m;term;nm;waves");
        // Element F - 1 holds Fringe index F.
        const TDoubleVector f = AnsiToFringe(result.ShownCoefs);
        for (int F = 1; F <= 37; ++F) {
            int n = 0, m = 0;
            if (!FringeNM(F, n, m)) continue;
            // Same pair rule as in the protocol, so both Fringe tables list the same modes.
            if (ZernikeIndex(n, std::abs(m)) >= k) continue;
            const double v = At(f, static_cast<size_t>(F - 1), 0.0);
            out.Add(Int(F) + ";" + Int(n) + ";" + Int(m) + ";" + ZernikeName(n, m) + ";" +
                    FormatFixedInv(v, 3) + ";" + FormatFixedInv(v / lambda, 5));
        }
    } else {
        out.Add("index;n;m;term;nm;sigma_nm;waves;fringe_Z;removed");
        // Starts at 0, so piston has a row here.
        for (int j = 0; j < k; ++j) {
            int n = 0, m = 0;
            ZernikeNM(j, n, m);
            const double c = At(result.ShownCoefs, static_cast<size_t>(j), 0.0);
            // NAN stands for an unknown sigma and is written as a dash by FloatOrDash below.
            const double sigma =
                result.UsedCount >= 2 ? At(result.ShownCoefSigma, static_cast<size_t>(j), NAN) : NAN;
            out.Add(Int(j) + ";" + Int(n) + ";" + Int(m) + ";" + ZernikeName(n, m) + ";" +
                    FormatFixedInv(c, 3) + ";" + FloatOrDash(sigma, 3) + ";" + FormatFixedInv(c / lambda, 5) +
                    ";" + Int(FringeIndex(n, m)) + ";" + (FlagSet(result.RemovedFlags, j) ? "yes" : "no"));
        }
    }
    SaveTextFile(fileName, out.Join());
}

void WriteWftForSet(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask,
                    const TIFOptics& optics, double obstructionRatio, double obsOffsetX, double obsOffsetY) {
    // At the centre of curvature the entered radius is passed on; for other tests it is twice the
    // focal length, so 1000 mm becomes 2000 mm. The last argument is false in one case only:
    // centre of curvature with the artificial null off.
    const bool coc = optics.TestType == 1;
    WriteWftFile(fileName, map, mask, optics.WavelengthNm, optics.DiameterMm,
                 coc ? optics.RocMm : 2 * optics.FocalMm, obstructionRatio, obsOffsetX, obsOffsetY,
                 !(coc && !optics.ArtificialNull));
}

// Writes the residual map together with the central hole, whose size and centre are measured on
// the mask. A flood fill from the middle pixel collects the hole, its centroid becomes the centre,
// and the nearest pupil pixel gives the radius. Without a hole all three values stay 0.
void ExportWftFile(const std::string& fileName, const TIFResult& result, const TIFOptics& optics) {
    if (!result.Valid || result.ResidualMap.empty()) throw EVexoError("No result to export.");
    const TByteMask& mask = result.Wavefront.Mask;
    const int n = result.Wavefront.N;
    double ratio = 0, ox = 0, oy = 0;
    // The hole can only be looked for on a mask of the stated grid; a mismatch is the writer's
    // to report.
    if (n > 0 && mask.sameShape(n, n)) {
        const int c = n / 2;
        // Pixel centres are mapped to -1 to 1 across the grid: with n = 4 the columns lie at
        // -0.75, -0.25, 0.25 and 0.75. Rows count downwards, so py is flipped to let y point up.
        auto px = [n](int col) { return (col + 0.5) / n * 2 - 1; };
        auto py = [n](int row) { return 1 - (row + 0.5) / n * 2; };
        // A middle pixel inside the pupil means that there is no central hole to measure.
        if (mask[c][c] == 0) {
            // Computed in 64 bits, because n * n can exceed an int on a large grid.
            const long long total = static_cast<long long>(n) * n;
            std::vector<std::uint8_t> visited(static_cast<size_t>(total), 0);
            std::deque<long long> queue;
            const long long start = static_cast<long long>(c) * n + c;
            queue.push_back(start);
            // Pixels are marked when they are queued, not when they are taken out. Otherwise
            // several neighbours could queue the same pixel and it would weigh more than once in
            // the centroid.
            visited[static_cast<size_t>(start)] = 1;
            double sx = 0, sy = 0;
            long long count = 0;
            while (!queue.empty()) {
                const long long idx = queue.front();
                queue.pop_front();
                const int row = static_cast<int>(idx / n), col = static_cast<int>(idx % n);
                sx += px(col);
                sy += py(row);
                ++count;
                // The left, right, upper and lower neighbour as steps in the flat index.
                for (long long d : {-1LL, 1LL, -static_cast<long long>(n), static_cast<long long>(n)}) {
                    const long long nb = idx + d;
                    if (nb < 0 || nb >= total || visited[static_cast<size_t>(nb)]) continue;
                    const int nr = static_cast<int>(nb / n), nc = static_cast<int>(nb % n);
                    // A step of 1 at the end of a row lands in the next row. With n = 4, index 3
                    // leads to 4, which is row 1, column 0; the column jump of 3 exposes it.
                    if (std::abs(nc - col) > 1 || mask[nr][nc] != 0) continue;
                    // Keeps the fill away from the rim, so that a hole open to the outside does
                    // not draw in the empty corners of the grid.
                    if (std::hypot(px(nc), py(nr)) > 0.9) continue;
                    visited[static_cast<size_t>(nb)] = 1;
                    queue.push_back(nb);
                }
            }
            // The start pixel is always counted, so count is at least 1.
            const double cx = sx / static_cast<double>(count), cy = sy / static_cast<double>(count);
            // Searches for the pupil pixel closest to the centroid. Starting at 1 caps the ratio
            // at the full pupil radius.
            double r = 1;
            for (int row = 0; row < n; ++row)
                for (int col = 0; col < n; ++col)
                    if (mask[row][col] != 0) r = std::min(r, std::hypot(px(col) - cx, py(row) - cy));
            // Gaps of up to 5 % of the pupil radius are not reported as an obstruction, and their
            // offset is dropped with them.
            if (r > 0.05) {
                ratio = r;
                ox = cx;
                oy = cy;
            }
        }
    }
    WriteWftForSet(fileName, result.ResidualMap, mask, optics, ratio, ox, oy);
}

std::string ImageOpenFilter(const std::string& baseFilter) { return DialogFilterText(baseFilter); }

}  // namespace vexo
