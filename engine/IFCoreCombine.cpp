// Combination of the per-item wavefronts into one result, its figures and its reliability.
#include "IFCoreCombine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "IFCoreInternal.h"
#include "IFWavefrontMath.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

// Averages the wavefronts of several interferograms into one map, derives its figures and grades
// how far it can be trusted. EvaluateMeasurement runs the steps in a fixed order on a working
// list: common grid and rotation, sign agreement, outliers, astigmatism of the stand, average,
// fit, then FinishResult for figures and grade. Later steps rely on what earlier ones left behind:
// the Used marks, the common term count, and the stand and scatter fields of TIFResult.
// Coefficients travel in two sets, Coefs turned by the item's rotation and CoefsU as measured.
// Messages gather in the result as lines ending in kCrLf.
constexpr double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Accepts both kinds of separator; a name without one comes back whole.
std::string FileNameOnly(const std::string& path) {
    const std::size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// Terms beyond the end count as zero, so lists of different length, or an empty null list, can be
// combined without a size check at the caller.
double Elem(const TDoubleVector& v, std::size_t t) { return t < v.size() ? v[t] : 0.0; }

// The loops below index Map and Mask by the same row and column up to N, so both shapes have to
// agree with N before a wavefront enters the list.
bool MaskMatches(const TIFWavefront& w) {
    return w.N > 0 && w.Map.sameShape(w.N, w.N) && w.Mask.sameShape(w.N, w.N);
}

}  // namespace

// In the ANSI numbering j = (n(n + 2) + m) / 2, so astigmatism adds terms 3 and 5, coma 7 and 8,
// spherical 12. Both partners of a pair go together, which keeps the choice independent of how the
// optics were turned.
TIntArray RemovedTerms(const TIFAnalysisOptions& options) {
    TIntArray t{ZernikeIndex(0, 0), ZernikeIndex(1, -1), ZernikeIndex(1, 1), ZernikeIndex(2, 0)};
    if (options.RemoveAstig) {
        t.push_back(ZernikeIndex(2, -2));
        t.push_back(ZernikeIndex(2, 2));
    }
    if (options.RemoveComa) {
        t.push_back(ZernikeIndex(3, -1));
        t.push_back(ZernikeIndex(3, 1));
    }
    if (options.RemoveSpherical) t.push_back(ZernikeIndex(4, 0));
    return t;
}

// ---- combination steps -------------------------------------------------------------------------

bool TIFTermSelection::Included(std::size_t t) const {
    // Piston carries no shape, so it is excluded even when Removed is empty.
    if (t == 0) return false;
    if (t < Removed.size() && Removed[t]) return false;
    // Kept apart from Removed because this astigmatism is not left out of the result. Between
    // rotated wavefronts the stand's share differs by nature and must not count as disagreement in
    // the sign and outlier tests.
    if (SkipAstig && (t == 3 || t == 5)) return false;
    return true;
}

TIFTermSelection CommonTermSelection(std::size_t nt, const TIFAnalysisOptions& options) {
    TIFTermSelection sel;
    sel.Removed.assign(nt, false);
    // Terms above the common count are skipped: with few common terms, spherical at 12 may lie
    // outside the list.
    for (int t : RemovedTerms(options))
        if (t >= 0 && static_cast<std::size_t>(t) < nt) sel.Removed[t] = true;
    sel.SkipAstig = options.RemoveStandAstig;
    return sel;
}

// A normalised product over the included terms, from -1 to 1, without subtracting a mean. Size
// does not matter, only shape: (1, 2) against (-2, -4) gives -10 / sqrt(5 * 20) = -1.
double CoefCorrelation(const TDoubleVector& a, const TDoubleVector& b, const TIFTermSelection& sel) {
    const std::size_t last = std::min(a.size(), b.size());
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t t = 0; t < last; ++t) {
        if (!sel.Included(t)) continue;
        ab += a[t] * b[t];
        aa += a[t] * a[t];
        bb += b[t] * b[t];
    }
    // A wavefront with nothing in the included terms has no direction to compare; 0 means neither
    // agreement nor opposition and also avoids a division by zero.
    if (aa == 0.0 || bb == 0.0) return 0.0;
    return ab / std::sqrt(aa * bb);
}

// Builds the working list from the valid wavefronts and returns the grid size in n. The position
// in wavefronts is also the item index; where items is shorter, the name is empty and the rotation
// 0.
std::vector<TIFCombinedWavefront> PrepareCombinedWavefronts(TIFResult& result, const TIFImageItems& items,
                                                            const std::vector<TIFWavefront>& wavefronts,
                                                            const TIFOptics& optics, int& n) {
    auto nameOf = [&](int i) {
        return i < static_cast<int>(items.size()) ? FileNameOnly(items[i].File) : std::string();
    };
    n = 0;
    // The finest grid among the usable wavefronts becomes the common one. A wavefront with
    // mismatched shapes has no say here; if there is no other, n stays 0 and it is left out below
    // with a warning.
    for (const TIFWavefront& w : wavefronts)
        if (w.Valid && MaskMatches(w)) n = std::max(n, w.N);

    std::vector<TIFCombinedWavefront> ws;
    for (int i = 0; i < static_cast<int>(wavefronts.size()); ++i) {
        const TIFWavefront& src = wavefronts[i];
        if (!src.Valid) continue;
        const std::string name = nameOf(i);
        TIFWavefront w;
        TIFWavefront nullW;
        bool ok = MaskMatches(src) && !src.Coefs.empty();
        if (ok && src.N != n) {
            w = ResampleWavefront(src, n);
            ok = w.Valid && MaskMatches(w) && w.N == n && !w.Coefs.empty();
            if (ok && !src.NullMap.empty()) {
                // The null map goes through the same resampling by standing in as the map of a
                // copy, so that it lands on the same grid as the wavefront it belongs to.
                TIFWavefront copy = src;
                copy.Map = src.NullMap;
                copy.Coefs = src.NullCoefs;
                nullW = ResampleWavefront(copy, n);
                // A null map that cannot be resampled takes the whole wavefront out, because
                // AgreeSigns needs it to invert the map correctly.
                ok = nullW.Valid && nullW.Map.sameShape(n, n);
                if (ok) {
                    w.NullMap = std::move(nullW.Map);
                    w.NullCoefs = std::move(nullW.Coefs);
                }
            }
        } else if (ok) {
            w = src;
        }
        if (!ok) {
            // Averaging it without coefficients would bypass the sign agreement, the outlier test
            // and the stand separation; it is left out instead.
            result.Warnings += name +
                               ": left out - its wavefront could not be brought to the common grid of " +
                               std::to_string(n) + " x " + std::to_string(n) + " cells." + kCrLf;
            continue;
        }
        TIFCombinedWavefront c;
        c.Item = i;
        c.Name = name;
        c.Rotation = i < static_cast<int>(items.size()) ? items[i].RotationDeg : 0.0;
        // Kept from before the rotation: the stand's astigmatism is fixed in this frame while that
        // of the optics turns, and the stand fit lives on that difference.
        c.CoefsU = w.Coefs;
        c.NullCoefsU = w.NullCoefs;
        // An unrotated wavefront is taken over unchanged instead of being sent through RotateMap.
        if (c.Rotation == 0.0) {
            c.Map = std::move(w.Map);
            c.Mask = std::move(w.Mask);
            c.NullMap = std::move(w.NullMap);
            c.Coefs = w.Coefs;
            c.NullCoefs = w.NullCoefs;
        } else {
            // Map and coefficients must be turned by the same angle: signs and outliers are judged
            // on the coefficients, but the average is taken from the maps.
            RotateMap(w.Map, w.Mask, c.Rotation, c.Map, c.Mask);
            if (!w.NullMap.empty()) {
                TByteMask unused;
                // Turned from the same mask by the same angle as the map above, so its own mask
                // adds nothing to c.Mask and is dropped.
                RotateMap(w.NullMap, w.Mask, c.Rotation, c.NullMap, unused);
            }
            c.Coefs = RotateZernikeCoefs(w.Coefs, c.Rotation);
            c.NullCoefs = RotateZernikeCoefs(w.NullCoefs, c.Rotation);
        }
        if (!src.Notes.empty()) result.Notes += name + ": " + src.Notes;
        if (src.AutoInverted)
            result.Warnings +=
                name + ": wavefront inverted automatically (sign of the spherical term) - check." + kCrLf;
        if (i < static_cast<int>(items.size()) && items[i].Loaded) {
            const int ch = items[i].ChannelUsed;
            // Channel 3 is green and 2 is red, with 580 nm as the divide: green fringes at 632.8
            // nm warn, at 532 nm they do not. Imported .wft items carry channel 1 and are not
            // checked.
            if (ch == 3 && optics.WavelengthNm > 580)
                result.Warnings += name +
                                   IFText(
                                       ": the fringes are green but the wavelength is %.1f nm - check it "
                                       "(green laser 532 nm).",
                                       {optics.WavelengthNm}) +
                                   kCrLf;
            else if (ch == 2 && optics.WavelengthNm < 580)
                result.Warnings += name +
                                   IFText(
                                       ": the fringes are red but the wavelength is %.1f nm - check it "
                                       "(HeNe 632.8 nm, red diode 635 - 650 nm).",
                                       {optics.WavelengthNm}) +
                                   kCrLf;
        }
        ws.push_back(std::move(c));
    }
    return ws;
}

// The shortest list sets the count, rejected wavefronts included later on. This is what lets
// AgreeSigns and ComputeScatterFigures read Coefs[t] below it without a bounds check.
std::size_t CommonTermCount(const std::vector<TIFCombinedWavefront>& ws) {
    if (ws.empty()) return 0;
    std::size_t nt = ws[0].Coefs.size();
    for (const TIFCombinedWavefront& c : ws) nt = std::min(nt, c.Coefs.size());
    return nt;
}

// Compares each vector with the running sum of those before it and marks the opposing ones. The
// limit of -0.5 asks for clear opposition, so weakly related wavefronts keep their sign.
std::vector<bool> SignFlipMarks(const std::vector<TDoubleVector>& full, const TIFTermSelection& sel) {
    const int m = static_cast<int>(full.size());
    std::vector<bool> marked(m, false);
    if (m < 2) return marked;
    TDoubleVector s = full[0];
    int marks = 0;
    for (int k = 1; k < m; ++k) {
        const TDoubleVector& v = full[k];
        if (CoefCorrelation(v, s, sel) < -0.5) {
            marked[k] = true;
            ++marks;
        }
        // A marked vector is added with its sign turned, so it strengthens the reference instead
        // of cancelling it: 10 followed by -9 gives 19, not 1.
        for (std::size_t t = 0; t < s.size() && t < v.size(); ++t) s[t] += marked[k] ? -v[t] : v[t];
    }
    // The first wavefront is no better than the others, so the minority is flipped. If it alone is
    // inverted among three, the other two are marked, 4 > 3 swaps the marks and just the first
    // remains. With two wavefronts the first keeps its sign.
    if (2 * marks > m)
        for (int k = 0; k < m; ++k) marked[k] = !marked[k];
    return marked;
}

void AgreeSigns(std::vector<TIFCombinedWavefront>& ws, std::size_t nt, const TIFTermSelection& sel,
                std::string& warnings) {
    std::vector<TDoubleVector> full;
    for (const TIFCombinedWavefront& c : ws) {
        TDoubleVector v(nt);
        // Signs are compared with the artificial null added back. A large null subtracted from an
        // inverted wavefront would otherwise dominate the comparison.
        for (std::size_t t = 0; t < nt; ++t) v[t] = c.Coefs[t] + Elem(c.NullCoefs, t);
        full.push_back(std::move(v));
    }
    const std::vector<bool> marked = SignFlipMarks(full, sel);
    for (std::size_t k = 0; k < ws.size(); ++k) {
        if (!marked[k]) continue;
        TIFCombinedWavefront& c = ws[k];
        const bool hasNull = c.NullMap.sameShape(c.Map);
        double* mp = c.Map.data();
        // The sign belongs to map plus null, so that sum is inverted and the null taken off again:
        // -(map + null) - null. With map 30 and null 100 the sum 130 becomes -130 and the new map
        // -230, which is -30 - 200.
        for (std::size_t i = 0; i < c.Map.size(); ++i)
            mp[i] = -mp[i] - (hasNull ? 2.0 * c.NullMap.data()[i] : 0.0);
        for (std::size_t t = 0; t < c.Coefs.size(); ++t)
            c.Coefs[t] = -c.Coefs[t] - 2.0 * Elem(c.NullCoefs, t);
        // The unrotated set takes the same inversion with the unrotated null; the stand fit reads
        // it and would otherwise see the old sign.
        for (std::size_t t = 0; t < c.CoefsU.size(); ++t)
            c.CoefsU[t] = -c.CoefsU[t] - 2.0 * Elem(c.NullCoefsU, t);
        warnings += c.Name +
                    ": wavefront inverted to agree with the other interferograms (carrier in the opposite "
                    "direction) - check the sign of the result." +
                    kCrLf;
    }
}

// Measures how far each wavefront lies from the term by term median, as the root of the summed
// squares over the included terms. The median keeps one bad wavefront from pulling the reference
// towards itself.
TIFOutlierTest TestOutliers(const std::vector<TDoubleVector>& coefs, std::size_t nt,
                            const TIFTermSelection& sel) {
    const std::size_t m = coefs.size();
    TIFOutlierTest o;
    o.Rejected.assign(m, false);
    if (m == 0) return o;
    TDoubleVector median(nt);
    for (std::size_t t = 0; t < nt; ++t) {
        TDoubleVector v;
        for (const TDoubleVector& c : coefs) v.push_back(Elem(c, t));
        median[t] = MedianOfVector(v);
    }
    o.Distances.assign(m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        double ss = 0.0;
        for (std::size_t t = 0; t < nt; ++t)
            if (sel.Included(t)) ss += (Elem(coefs[k], t) - median[t]) * (Elem(coefs[k], t) - median[t]);
        o.Distances[k] = std::sqrt(ss);
    }
    // The limit follows the typical distance but does not fall below 10 nm, so a closely agreeing
    // set loses nothing over small differences. Distances 2, 3, 4, 5 and 40 have the median 4 and
    // the limit 20.8, which rejects the 40; a median of 1 gives 7.4, raised to 10.
    o.Limit = std::max(3.0 + 4.4478 * MedianOfVector(o.Distances), 10.0);
    int within = 0;
    for (double d : o.Distances)
        if (d <= o.Limit) ++within;
    // Without at least three wavefronts inside the limit there is no group to side with, and
    // nothing is rejected.
    if (within > 2)
        for (std::size_t k = 0; k < m; ++k) o.Rejected[k] = o.Distances[k] > o.Limit;
    return o;
}

void RejectOutliers(std::vector<TIFCombinedWavefront>& ws, std::size_t nt, const TIFTermSelection& sel,
                    TIFResult& result) {
    // Too few wavefronts give no majority to judge by. From four on, a rejection still leaves at
    // least three, as TestOutliers requires.
    if (ws.size() < 4) return;
    std::vector<TDoubleVector> coefs;
    for (const TIFCombinedWavefront& c : ws) coefs.push_back(c.Coefs);
    const TIFOutlierTest o = TestOutliers(coefs, nt, sel);
    for (std::size_t k = 0; k < ws.size(); ++k) {
        if (!o.Rejected[k]) continue;
        // Rejected wavefronts stay in the list with Used false, so the per-item arrays can still
        // show them; the later steps that average or fit skip them.
        ws[k].Used = false;
        result.RejectedItems.push_back(ws[k].Item);
        result.Warnings += ws[k].Name +
                           IFText(": rejected - differs from the others by %.1f nm RMS (limit %.1f nm).",
                                  {o.Distances[k], o.Limit}) +
                           kCrLf;
    }
}

// The arrays run parallel to the working list and not to the items, since a wavefront left out
// earlier has no entry. ItemIndex leads back to the item. Term 5 is astigmatism at 0 degrees, term
// 3 at 45.
int FillItemArrays(const std::vector<TIFCombinedWavefront>& ws, TIFResult& result) {
    int u = 0;
    for (const TIFCombinedWavefront& c : ws) {
        result.ItemIndex.push_back(c.Item);
        result.ItemUsed.push_back(c.Used);
        result.ItemRotationDeg.push_back(c.Rotation);
        result.ItemAstig0.push_back(Elem(c.CoefsU, 5));
        result.ItemAstig45.push_back(Elem(c.CoefsU, 3));
        if (c.Used) ++u;
    }
    // Sized here already, so it matches the other arrays even when the final fit fails and the
    // real values are never computed.
    result.ItemRms.assign(ws.size(), 0.0);
    return u;
}

// Splits measured astigmatism into a part fixed to the stand and a part that turns with the
// optics, by least squares over four unknowns. Measurements 50 at 0 degrees and 10 at 90 give
// stand 30 and optics 20, because the optics' share changes sign.
TIFStandFit FitStandAstigmatism(const TDoubleVector& rotations, const TDoubleVector& astig0,
                                const TDoubleVector& astig45) {
    TIFStandFit fit;
    const std::size_t u = std::min({rotations.size(), astig0.size(), astig45.size()});
    // Spread is the largest |sin| of a rotation difference. Astigmatism repeats after 180 degrees,
    // so 0 and 180 give 0 and tell nothing, while 0 and 90 give 1, the best case.
    for (std::size_t a = 0; a < u; ++a)
        for (std::size_t b = a + 1; b < u; ++b)
            fit.Spread =
                std::max(fit.Spread, std::fabs(std::sin((rotations[a] - rotations[b]) * kPi / 180.0)));
    // 0.5 corresponds to a difference of 30 degrees, or 150; at or below that the two parts are
    // too alike to be told apart.
    if (fit.Spread <= 0.5) return fit;
    TDoubleMatrix a;
    AllocDoubleMatrix(a, 4, 4);
    TDoubleVector rhs(4, 0.0);
    struct TRow {
        double v[4];
        double meas;
    };
    std::vector<TRow> rows;
    for (std::size_t k = 0; k < u; ++k) {
        // The matrix entries come from turning a unit term with RotateZernikeCoefs, so its sign
        // convention is followed without being written out again. At 90 degrees cc is -1 and ss is
        // 0.
        TDoubleVector e(6, 0.0);
        e[5] = 1.0;
        e = RotateZernikeCoefs(e, -rotations[k]);
        const double cc = e[5], ss = e[3];
        rows.push_back({{1, 0, cc, -ss}, astig0[k]});
        rows.push_back({{0, 1, ss, cc}, astig45[k]});
    }
    // Sums up the normal equations: rows times rows into a, rows times measurements into rhs.
    // Every wavefront adds two rows, one for each astigmatism term.
    for (const TRow& r : rows)
        for (int i = 0; i < 4; ++i) {
            rhs[i] += r.v[i] * r.meas;
            for (int j = 0; j < 4; ++j) a[i][j] += r.v[i] * r.v[j];
        }
    TDoubleVector x;
    // Without a solution just Spread is meaningful, and the caller must look at Separated before
    // using the parts.
    if (!SolveLinear(a, rhs, x) || x.size() != 4) return fit;
    fit.Separated = true;
    fit.Stand0 = x[0];
    fit.Stand45 = x[1];
    fit.Optics0 = x[2];
    fit.Optics45 = x[3];
    double ss = 0.0;
    for (const TRow& r : rows) {
        double model = 0.0;
        for (int i = 0; i < 4; ++i) model += r.v[i] * x[i];
        ss += (r.meas - model) * (r.meas - model);
    }
    // Two measurements per wavefront less four unknowns: with two wavefronts the fit is exact and
    // says nothing about its error, hence NaN; with three the divisor is 2.
    fit.Residual = u >= 3 ? std::sqrt(ss / (2.0 * static_cast<double>(u) - 4.0)) : kNaN;
    return fit;
}

// Returns the stand's share in the averaged map, or an empty vector when there is nothing to
// subtract. StandSeparated in the result is set just in the first case and steers the later RMS
// and scatter figures.
TDoubleVector SeparateStandAstigmatism(const std::vector<TIFCombinedWavefront>& ws, std::size_t nt,
                                       const TIFAnalysisOptions& options, TIFResult& result) {
    TDoubleVector standCoefs;
    TDoubleVector rot, a0, a45;
    for (const TIFCombinedWavefront& c : ws) {
        if (!c.Used) continue;
        rot.push_back(c.Rotation);
        a0.push_back(Elem(c.CoefsU, 5));
        a45.push_back(Elem(c.CoefsU, 3));
    }
    const int u = static_cast<int>(rot.size());
    // Needs the option, at least two used wavefronts, and common terms that reach up to 5, the
    // second astigmatism term.
    if (!options.RemoveStandAstig || u <= 1 || nt <= 5) return standCoefs;
    const TIFStandFit fit = FitStandAstigmatism(rot, a0, a45);
    if (fit.Spread <= 0.5) {
        result.Notes +=
            std::string("Astigmatism of the stand not separated: the rotations of the optics must ") +
            "differ (best by 90 deg, e.g. 0 / 90 / 45 / 135 deg)." + kCrLf;
        return standCoefs;
    }
    if (!fit.Separated) return standCoefs;
    result.StandSeparated = true;
    result.StandAstig0 = fit.Stand0;
    result.StandAstig45 = fit.Stand45;
    result.OpticsAstig0 = fit.Optics0;
    result.OpticsAstig45 = fit.Optics45;
    result.StandFitResidual = fit.Residual;
    standCoefs.assign(6, 0.0);
    for (const TIFCombinedWavefront& c : ws) {
        if (!c.Used) continue;
        // The maps were turned by each item's rotation and the stand's astigmatism with them, so
        // its share in the average is the mean of the turned copies. At 0 and 90 degrees they
        // cancel and nothing is left to subtract; at 0 and 45 a part remains.
        TDoubleVector s(6, 0.0);
        s[5] = fit.Stand0;
        s[3] = fit.Stand45;
        s = RotateZernikeCoefs(s, c.Rotation);
        for (int t = 0; t < 6; ++t) standCoefs[t] += s[t] / u;
    }
    // The axis is half the angle between the two components, since astigmatism turns twice as fast
    // as the optics: 0 and 20 nm give atan2 = 90 degrees and an axis of 45.
    result.Notes +=
        IFText(
            "Astigmatism of the stand / interferometer %.1f nm RMS at %.0f deg subtracted "
            "(fit of %d rotations; astigmatism of the optics %.1f nm RMS).",
            {std::hypot(fit.Stand0, fit.Stand45), 0.5 * std::atan2(fit.Stand45, fit.Stand0) * 180.0 / kPi, u,
             std::hypot(fit.Optics0, fit.Optics45)}) +
        kCrLf;
    return standCoefs;
}

// A cell enters the mean only where all used wavefronts have data. Averaging whatever is present
// would leave steps in the map wherever the number of contributors changes.
void AverageWavefronts(const std::vector<TIFCombinedWavefront>& ws, int n, const TDoubleVector& standCoefs,
                       TIFResult& result) {
    int u = 0;
    for (const TIFCombinedWavefront& c : ws)
        if (c.Used) ++u;
    TIFWavefront& mean = result.Wavefront;
    mean.Valid = true;
    mean.N = n;
    result.UsedCount = u;
    mean.Map.assign(n, n, 0.0);
    mean.Mask.assign(n, n, 0);
    for (int r = 0; r < n; ++r)
        for (int col = 0; col < n; ++col) {
            // Starts false when nothing is used, which keeps the division by u from being reached.
            bool all = u > 0;
            double sum = 0.0;
            for (const TIFCombinedWavefront& c : ws) {
                if (!c.Used) continue;
                if (!c.Mask[r][col]) {
                    all = false;
                    break;
                }
                sum += c.Map[r][col];
            }
            if (all) {
                mean.Map[r][col] = sum / u;
                mean.Mask[r][col] = 1;
            }
        }
    // Subtracted once from the mean; averaging is linear, so this equals taking the turned
    // astigmatism off each map first.
    if (!standCoefs.empty()) {
        const TDoubleImage stand = ZernikeToMap(standCoefs, n, mean.Mask);
        for (int r = 0; r < n; ++r)
            for (int col = 0; col < n; ++col) mean.Map[r][col] -= stand[r][col];
    }
}

// Takes the RMS from the coefficients, as the root of their summed squares without piston and the
// removed terms. That sum is the RMS only for terms orthogonal over the pupil.
double ItemRmsOf(const TDoubleVector& coefs, const TByteMask& mask, std::size_t nt, const TBoolArray& removed,
                 bool standSeparated) {
    TDoubleVector v = coefs;
    // Over a ring the circular terms are no longer orthogonal, so the coefficients are converted
    // to the annular basis first. If that cannot be built, the circular ones are used.
    if (EstimateObstructionRatio(mask) > 0) {
        TDoubleVector ann;
        if (BuildAnnularBasis(v, mask, ann)) v = std::move(ann);
    }
    double ss = 0.0;
    const std::size_t last = std::min(v.size(), nt);
    for (std::size_t t = 1; t < last; ++t) {
        if (t < removed.size() && removed[t]) continue;
        if (standSeparated && (t == 3 || t == 5)) continue;
        ss += v[t] * v[t];
    }
    return std::sqrt(ss);
}

// The stand's astigmatism is turned into this wavefront's orientation and taken off while the
// coefficients are still circular, because ItemRmsOf may convert them. Passing false keeps terms 3
// and 5, which now hold the astigmatism of the optics.
double ReportedItemRms(const TIFCombinedWavefront& c, std::size_t nt, const TBoolArray& removed,
                       const TIFResult& result) {
    TDoubleVector v = c.Coefs;
    if (result.StandSeparated) {
        TDoubleVector stand(6, 0.0);
        stand[5] = result.StandAstig0;
        stand[3] = result.StandAstig45;
        stand = RotateZernikeCoefs(stand, c.Rotation);
        for (std::size_t t = 0; t < stand.size() && t < v.size(); ++t) v[t] -= stand[t];
    }
    return ItemRmsOf(v, c.Mask, nt, removed, false);
}

// Sample variance divided by the count, then the root: 10, 12 and 14 have the squared sum 8,
// variance 4 and the error sqrt(4 / 3) = 1.15. A single value has no scatter, hence NaN.
double StdErrorOfMean(const TDoubleVector& values) {
    const std::size_t u = values.size();
    if (u < 2) return kNaN;
    double mean = 0.0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(u);
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    return std::sqrt((ss / static_cast<double>(u - 1)) / static_cast<double>(u));
}

void ComputeScatterFigures(const std::vector<TIFCombinedWavefront>& ws, std::size_t nt,
                           const TBoolArray& removed, TIFResult& result) {
    const std::size_t m = ws.size();
    result.ItemRms.assign(m, 0.0);
    for (std::size_t k = 0; k < m; ++k)
        result.ItemRms[k] = ItemRmsOf(ws[k].Coefs, ws[k].Mask, nt, removed, result.StandSeparated);
    // NaN marks terms whose scatter is not known: all of them with one wavefront, and those above
    // the common count. ResultScatter skips them.
    result.CoefSigma.assign(result.Wavefront.Terms, kNaN);
    if (result.UsedCount <= 1) return;
    const std::size_t last = std::min(nt, static_cast<std::size_t>(result.Wavefront.Terms));
    for (std::size_t t = 0; t < last; ++t) {
        // The spread of terms 3 and 5 contains the stand's astigmatism turning with the rotation,
        // not measuring scatter, so they stay NaN.
        if (result.StandSeparated && (t == 3 || t == 5)) continue;
        TDoubleVector v;
        for (const TIFCombinedWavefront& c : ws)
            if (c.Used) v.push_back(c.Coefs[t]);
        result.CoefSigma[t] = StdErrorOfMean(v);
    }
    // ItemRms leaves astigmatism out once the stand is separated; the result's RMS keeps the
    // optics' astigmatism, so its standard error comes from each wavefront less the stand's
    // astigmatism as it shows in that wavefront, over the same terms as the result.
    TDoubleVector rms;
    for (std::size_t k = 0; k < m; ++k)
        if (ws[k].Used) rms.push_back(ReportedItemRms(ws[k], nt, removed, result));
    result.RmsStdError = StdErrorOfMean(rms);
}

// Has to run after the grading, which overwrites Reliability and its notes. Disabled items are
// skipped, since nobody expected them in the result.
void NoteItemsNotEvaluated(TIFResult& result, const TIFImageItems& items,
                           const std::vector<TIFPhaseResult>& phases) {
    int failed = 0;
    const std::size_t both = std::min(items.size(), phases.size());
    for (std::size_t i = 0; i < both; ++i) {
        if (!items[i].Enabled || phases[i].Error.empty()) continue;
        result.Warnings += FileNameOnly(items[i].File) + ": not evaluated - " + phases[i].Error + kCrLf;
        ++failed;
    }
    if (failed == 0) return;
    // Lowers the grade and never raises it; a result already at or below LIMITED keeps its grade
    // and gets the note alone.
    if (result.Reliability > kReliabilityLimited) {
        result.Reliability = kReliabilityLimited;
        result.Warnings +=
            IFText("Reliability LIMITED: %d interferogram(s) in use not evaluated.", {failed}) + kCrLf;
    }
    // The pass line no longer holds and is dropped. It is recognised by its exact text, so a
    // change of the wording in GradeReliability must be made here and in NoteCalibrationNotApplied
    // too.
    if (result.ReliabilityNotes == std::string("- all checks passed") + kCrLf)
        result.ReliabilityNotes.clear();
    result.ReliabilityNotes += IFText("- %d interferogram(s) in use not evaluated", {failed}) + kCrLf;
}

void NoteCalibrationNotApplied(TIFResult& result, const TIFImageItems& items,
                               const std::vector<TIFCombinedWavefront>& ws) {
    int count = 0;
    for (const TIFCombinedWavefront& c : ws) {
        // Only wavefronts that went into the average matter here; a rejected one without
        // calibration does not lower the grade.
        if (!c.Used || c.Item < 0 || c.Item >= static_cast<int>(items.size())) continue;
        const std::string& why = items[c.Item].CalibrationError;
        if (why.empty()) continue;
        result.Warnings += c.Name + ": calibration frames not applied - " + why + kCrLf;
        ++count;
    }
    if (count == 0) return;
    const std::string reason = IFText("calibration frames not applied to %d interferogram(s)", {count});
    if (result.Reliability > kReliabilityLimited) {
        result.Reliability = kReliabilityLimited;
        result.Warnings += "Reliability LIMITED: " + reason + "." + kCrLf;
    }
    if (result.ReliabilityNotes == std::string("- all checks passed") + kCrLf)
        result.ReliabilityNotes.clear();
    result.ReliabilityNotes += "- " + reason + " (check their size and colour)" + kCrLf;
}

// The early returns leave Valid false, so callers must test that and not Wavefront.Valid, which
// AverageWavefronts already sets before the fit is tried.
void EvaluateMeasurement(TIFResult& result, const TIFImageItems& items,
                         const std::vector<TIFPhaseResult>& phases,
                         const std::vector<TIFWavefront>& wavefronts, const TIFOptics& optics,
                         const TIFAnalysisOptions& options) {
    TIFEngineScope scope;
    result = TIFResult{};
    result.BestFitConic = kNaN;
    result.RmsStdError = kNaN;

    int n = 0;
    std::vector<TIFCombinedWavefront> ws = PrepareCombinedWavefronts(result, items, wavefronts, optics, n);
    const int m = static_cast<int>(ws.size());
    if (m == 0) return;

    const std::size_t nt = CommonTermCount(ws);
    const TIFTermSelection sel = CommonTermSelection(nt, options);
    // Signs come before the outlier test, which would otherwise reject a good wavefront for being
    // inverted. Outliers go before the stand fit and the average so that they influence neither.
    if (options.AutoSignAgreement && m > 1) AgreeSigns(ws, nt, sel, result.Warnings);
    if (options.RejectOutliers) RejectOutliers(ws, nt, sel, result);
    FillItemArrays(ws, result);
    const TDoubleVector standCoefs = SeparateStandAstigmatism(ws, nt, options, result);
    AverageWavefronts(ws, n, standCoefs, result);

    TIFWavefront& mean = result.Wavefront;
    // The clamp gives at least the terms up to order 2, so astigmatism at 3 and 5 exists in the
    // fitted result.
    mean.Terms = ZernikeTermCount(std::clamp(options.ZernikeOrder, 2, 14));
    if (!FitZernikeOnMap(mean.Map, mean.Mask, mean.Terms, mean.Coefs)) return;

    // Needs Terms and StandSeparated from the steps above, and supplies the CoefSigma that
    // FinishResult copies and grades.
    ComputeScatterFigures(ws, nt, sel.Removed, result);

    // Figures and reliability, graded on the phases of the wavefronts that were averaged: an
    // unticked, failed or rejected interferogram says nothing about this result.
    result.Valid = true;
    std::vector<TIFPhaseResult> usedPhases;
    for (const TIFCombinedWavefront& c : ws)
        if (c.Used && c.Item < static_cast<int>(phases.size())) usedPhases.push_back(phases[c.Item]);
    FinishResult(result, usedPhases, optics, options);

    // Both notes follow FinishResult, because GradeReliability assigns the reliability fields
    // anew.
    NoteItemsNotEvaluated(result, items, phases);
    NoteCalibrationNotApplied(result, items, ws);
}

// ---- result figures and grading ---------------------------------------------------------------

void ComputeResultFigures(TIFResult& result, const TIFOptics& optics, const TIFAnalysisOptions& options) {
    const TIFWavefront& wf = result.Wavefront;
    const int n = wf.N;
    const TByteMask& mask = wf.Mask;
    const TIntArray removed = RemovedTerms(options);
    result.RemovedFlags.assign(std::max(0, wf.Terms), false);
    for (int t : removed)
        if (t >= 0 && t < wf.Terms) result.RemovedFlags[t] = true;
    TDoubleVector fitted;
    // Worked on as a copy: the modes are removed in place, while Wavefront.Map must keep them for
    // the steps below. PV, RMS and the optical figures all describe this residual.
    result.ResidualMap = CopyDoubleImage(wf.Map);
    RemoveZernikeModes(result.ResidualMap, mask, removed, fitted);
    MapPVAndRMS(result.ResidualMap, mask, result.PV, result.RMS);

    // The map less its complete fit shows what the polynomials cannot follow, such as narrow
    // zones.
    const TDoubleImage full = ZernikeToMap(wf.Coefs, n, mask);
    result.NonZernikeMap.assign(n, n, 0.0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (mask[r][c]) result.NonZernikeMap[r][c] = wf.Map[r][c] - full[r][c];
    double unusedPv = 0.0;
    MapPVAndRMS(result.NonZernikeMap, mask, unusedPv, result.NonZernikeRMS);

    TDoubleVector shown = wf.Coefs;
    for (int t : removed)
        if (t >= 0 && static_cast<std::size_t>(t) < shown.size()) shown[t] = 0.0;
    TDoubleImage fittedMap = ZernikeToMap(shown, n, mask);
    // Clearing the coefficients is not enough on an obstructed or cut pupil: the remaining terms
    // are not orthogonal to the removed ones there and still contain some tilt or defocus.
    RemoveZernikeModes(fittedMap, mask, removed, fitted);
    MapPVAndRMS(fittedMap, mask, result.ZernikePV, result.ZernikeRMS);

    result.MarechalStrehl = MarechalStrehl(result.RMS, optics.WavelengthNm);

    result.ShownCoefs = wf.Coefs;
    result.ShownCoefSigma = result.CoefSigma;
    result.AnnularObstruction = 0.0;
    if (options.AnnularZernike) {
        const double e = EstimateObstructionRatio(mask);
        TDoubleVector ann;
        // Annular terms are shown from an obstruction of 0.1 upward. AnnularObstruction stays 0
        // whenever the circular ones are shown, so it also tells which basis ShownCoefs uses.
        if (e >= 0.1 && BuildAnnularBasis(wf.Coefs, mask, ann)) {
            result.ShownCoefs = std::move(ann);
            // The scatter was computed for the circular terms and does not belong to the annular
            // values, so none is shown.
            result.ShownCoefSigma.clear();
            result.AnnularObstruction = e;
        }
    }

    const TOpticsResult o = ComputeOpticsResult(result.ResidualMap, mask, optics.WavelengthNm);
    // The computed Strehl ratio is preferred; the Marechal estimate from the RMS steps in when the
    // optics computation yields nothing valid.
    result.Strehl = o.Valid ? o.Strehl : result.MarechalStrehl;
    // Reflection doubles an error of the surface, so 100 nm of wavefront stands for 50 nm on the
    // mirror.
    result.SurfacePV = result.PV / 2.0;
    result.SurfaceRMS = result.RMS / 2.0;
}

void ComputeBestFitConic(TIFResult& result, const TIFOptics& optics) {
    const TIFWavefront& wf = result.Wavefront;
    const int n = wf.N;
    const TByteMask& mask = wf.Mask;
    result.BestFitConic = kNaN;
    // The conic can be derived only where the artificial null was applied at the centre of
    // curvature. The negated comparison also turns away a NaN radius, and the figure then stays
    // NaN.
    if (optics.TestType != kTestCentreOfCurvature || !optics.ArtificialNull || !(optics.RocMm > 0)) return;
    const TIntArray low{0, 1, 2, 4};
    TDoubleVector fitted;
    const TDoubleImage nullK =
        ArtificialNullMap(n, mask, optics.ConicTarget, optics.RocMm, optics.DiameterMm);
    // The difference between two nulls one conic unit apart is the shape that a conic error of 1
    // leaves in the map.
    TDoubleImage dn = ArtificialNullMap(n, mask, optics.ConicTarget + 1.0, optics.RocMm, optics.DiameterMm);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) dn[r][c] -= nullK[r][c];
    // Piston, tilt and defocus are taken out of this shape and of the map alike, since they depend
    // on alignment and focus and would distort the projection.
    RemoveZernikeModes(dn, mask, low, fitted);
    TDoubleImage w = CopyDoubleImage(wf.Map);
    RemoveZernikeModes(w, mask, low, fitted);
    double s = 0.0, p = 0.0;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (mask[r][c]) {
                s += dn[r][c] * dn[r][c];
                p += dn[r][c] * w[r][c];
            }
    // p / s is the least squares share of that shape in the map, counted in conic units. With a
    // target of -1 and a map holding 0.05 of it, the best fit is -0.95. An empty pupil gives s = 0
    // and leaves NaN.
    if (s > 0) result.BestFitConic = p / s + optics.ConicTarget;
    if (!std::isnan(result.BestFitConic))
        result.Notes +=
            IFText(
                "Pupil outline: an error of 1 %% of the pupil radius changes the best fit conic by "
                "%.3f and the spherical term by %.1f nm (artificial null ~ D^4) - check the outline.",
                {0.04 * std::fabs(result.BestFitConic), 0.04 * std::fabs(SphericalTermOfMap(nullK, mask))}) +
            kCrLf;
}

// The level can only fall, so the worst finding decides whatever the order of the checks, while
// all reasons are collected. An empty text lowers the level without giving a reason.
void TIFGrade::Note(int level, const std::string& text) {
    if (level < Level) Level = level;
    if (!text.empty()) Reasons += "- " + text + kCrLf;
}

// A single measurement cannot be checked against others, so it is held to level 2 at best. An
// imported wavefront takes precedence over a PSI series when choosing the reason.
std::string GradeSingleItem(TIFGrade& grade, const std::vector<TIFPhaseResult>& phases) {
    bool wft = false, psi = false;
    for (const TIFPhaseResult& ph : phases) {
        if (!ph.Valid) continue;
        if (ph.ImportedWft) wft = true;
        if (ph.IsPsi) psi = true;
    }
    if (wft)
        grade.Note(2, "single imported wavefront (.wft) - the quality of its evaluation is not known");
    else if (psi)
        grade.Note(2, "single PSI series (average several series with different rotation for HIGH)");
    else
        grade.Note(
            2,
            "single interferogram (average several interferograms with different carrier / rotation for "
            "HIGH)");
    return "Add interferograms taken at several rotations of the optics.";
}

// Level 0 is the worst. Within one quantity the checks form an else-if chain from severe to mild,
// so it is noted once, at its strongest level.
void GradePhase(TIFGrade& grade, const TIFPhaseResult& ph, const TIFAnalysisOptions& options) {
    auto note = [&](int l, const std::string& text) { grade.Note(l, text); };
    int p = 0;
    for (std::uint8_t v : ph.Mask)
        if (v) ++p;
    // Keeps the share below finite for an empty mask. 500 jump pixels in a pupil of 40000 give
    // 0.0125, above the 1 % limit and so level 0.
    p = std::max(p, 1);
    const double f = static_cast<double>(ph.JumpPixels) / p;
    const bool psi = ph.IsPsi;
    if (ph.Regions > 1 && (psi || !options.Refine))
        note(0, IFText("the pupil falls apart into %d regions unwrapped separately - their relative "
                       "phase is not "
                       "known (switch the refinement on or fix the mask)",
                       {ph.Regions}));
    if (f > 0.01)
        note(0, IFText("unwrapping errors in %.1f %% of the pupil", {100.0 * f}));
    else if (f > 0.001)
        note(1, IFText("unwrapping errors in %.2f %% of the pupil", {100.0 * f}));
    else if (ph.JumpPixels > 0)
        note(2, IFText("%d pixels at unwrapping discontinuities", {ph.JumpPixels}));
    // An area unwrapped a whole number of fringes off (fringes closing near the rim, a gap in the
    // mask) is bounded by few jump pixels but leaves a step no smooth polynomial follows: with
    // jump pixels present, a large share of the map beyond its Zernike fit is such a step (a
    // mirror's own zones give a residual too, but no jump pixels).
    if (ph.JumpPixels > 0 && ph.NonModalRms > kMaxNonModalRmsNm &&
        ph.NonModalRms > kMaxNonModalShare * ph.MapRms)
        note(0, IFText("the map departs from its Zernike fit by %.0f nm RMS of %.0f nm (an area unwrapped "
                       "a fringe or more off, e.g. where fringes close near the rim) - correct the outline "
                       "or the mask, or leave this interferogram out",
                       {ph.NonModalRms, ph.MapRms}));
    // Carrier fringes are judged by their number, PSI series by frames, steps and camera movement;
    // neither set of figures applies to the other kind.
    if (!psi) {
        if (ph.Fringes < 4)
            note(0,
                 IFText("only %.1f carrier fringes across the pupil (at least 8 recommended)", {ph.Fringes}));
        else if (ph.Fringes < 8)
            note(1, IFText("%.1f carrier fringes across the pupil (at least 8 recommended)", {ph.Fringes}));
    } else {
        if (ph.PsiFrames < 4)
            note(1, IFText("only %d PSI frames (3-step PSI is sensitive to step errors and vibration)",
                           {ph.PsiFrames}));
        // The order matters: without convergence the step figures mean nothing, and a wrong scale
        // is reported before irregular steps. A StepScale of 0.85 is off by 0.15 and gives "85 %".
        if (!ph.AiaConverged)
            note(1, "the PSI steps could not be checked (estimate not converged)");
        else if (std::fabs(ph.StepScale - 1.0) > 0.1)
            note(1, IFText("the phase shifter is miscalibrated: real steps %.0f %% of the entered ones",
                           {100.0 * ph.StepScale}));
        else if (ph.StepRmsDeg > 10)
            note(1, IFText("irregular PSI steps (%.1f deg RMS from the entered ones)", {ph.StepRmsDeg}));
        if (ph.FrameShiftPx > 3)
            note(0,
                 IFText("the PSI frames are shifted by %.1f px (camera or optics moved)", {ph.FrameShiftPx}));
        else if (ph.FrameShiftPx > 1)
            note(1, IFText("the PSI frames are shifted by %.1f px", {ph.FrameShiftPx}));
        if (ph.PsiFrames > 0 && ph.FrameShiftFrames < ph.PsiFrames)
            note(2, IFText("the position of %d of %d PSI frames could not be measured (a camera that moved "
                           "there would go unnoticed)",
                           {ph.PsiFrames - ph.FrameShiftFrames, ph.PsiFrames}));
        if (!ph.OutlineCheck.empty()) note(1, ph.OutlineCheck);
    }
    // Pupil diameter over fringe count is the period in pixels: radius 200 with 160 fringes gives
    // 2.5 px, which is noted. The test for Fringes > 0 guards the division.
    if (!psi && ph.Fringes > 0 && 2.0 * ph.PupilR / ph.Fringes < 3)
        note(1, "fringes too dense for the image resolution (period < 3 px)");
    // Dividing 2 pi by the noise expresses it as a fraction of a wave: 0.2 rad is lambda/31 and
    // falls in the milder class.
    if (ph.PhaseNoise > 0.4)
        note(0, IFText("very noisy: phase noise %.2f rad (lambda/%.0f OPD)",
                       {ph.PhaseNoise, 2 * kPi / ph.PhaseNoise}));
    else if (ph.PhaseNoise > 0.15)
        note(1, IFText("noisy: phase noise %.2f rad (lambda/%.0f OPD)",
                       {ph.PhaseNoise, 2 * kPi / ph.PhaseNoise}));
    const std::string without =
        IFText("%.0f %% of the pupil without fringes (dust, shadow, low contrast) left out",
               {100.0 * ph.RemovedFraction});
    if (ph.RemovedFraction > 0.3)
        note(0, without);
    else if (ph.RemovedFraction > 0.1)
        note(1, without);
    if (ph.Contrast < 0.08)
        note(0, IFText("very low fringe contrast %.2f", {ph.Contrast}));
    else if (ph.Contrast < 0.2)
        note(1, IFText("low fringe contrast %.2f", {ph.Contrast}));
    if (ph.SaturatedFraction > 0.2)
        note(0, IFText("%.0f %% of the pupil saturated", {100.0 * ph.SaturatedFraction}));
    else if (ph.SaturatedFraction > 0.02)
        note(1, IFText("%.1f %% of the pupil saturated", {100.0 * ph.SaturatedFraction}));
    // The map ends at the frame edge and the fit extrapolates beyond it: the more is missing,
    // the less the coefficients can be trusted.
    if (ph.OutsideFraction > kOutsideFrameNoted)
        note(
            ph.OutsideFraction > 0.1    ? 0
            : ph.OutsideFraction > 0.01 ? 1
                                        : 2,
            IFText(
                "%.1f %% of the mirror lies outside the camera frame (not measured there - centre the mirror "
                "in the picture)",
                {100.0 * ph.OutsideFraction}));
}

// CoefSigma holds errors of the mean; the factor sqrt(UsedCount) turns them back into the scatter
// of a single wavefront. With four used and a combined error of 3 nm the scatter is 6 nm.
double ResultScatter(const TIFResult& result) {
    const std::size_t last = std::min(result.CoefSigma.size(), result.RemovedFlags.size());
    double ss = 0.0;
    for (std::size_t t = 1; t < last; ++t) {
        if (result.RemovedFlags[t] || std::isnan(result.CoefSigma[t])) continue;
        ss += result.CoefSigma[t] * result.CoefSigma[t];
    }
    return std::sqrt(static_cast<double>(result.UsedCount)) * std::sqrt(ss);
}

std::string ReliabilityWarning(int level, const std::string& reasons) {
    std::string t = reasons;
    for (std::size_t p = t.find("- "); p != std::string::npos; p = t.find("- ", p)) t.erase(p, 2);
    // Trimmed before the line breaks are replaced, or the last one would leave a stray "; " at the
    // end.
    std::size_t a = 0, b = t.size();
    while (a < b && (t[a] == ' ' || t[a] == '\t' || t[a] == '\r' || t[a] == '\n')) ++a;
    while (b > a && (t[b - 1] == ' ' || t[b - 1] == '\t' || t[b - 1] == '\r' || t[b - 1] == '\n')) --b;
    t = t.substr(a, b - a);
    // Puts several reasons on one warning line. The replacement is as long as the line break, so
    // continuing at p + 2 lands right behind it.
    for (std::size_t p = t.find(kCrLf); p != std::string::npos; p = t.find(kCrLf, p + 2))
        t.replace(p, 2, "; ");
    return "Reliability " + ReliabilityName(level) + ": " + t + kCrLf;
}

void GradeReliability(TIFResult& result, const std::vector<TIFPhaseResult>& phases,
                      const TIFAnalysisOptions& options) {
    TIFGrade grade;
    std::string advice;
    if (result.UsedCount < 2) advice = GradeSingleItem(grade, phases);
    for (const TIFPhaseResult& ph : phases)
        if (ph.Valid && !ph.ImportedWft) GradePhase(grade, ph, options);
    if (result.UsedCount > 1) {
        const double scatter = ResultScatter(result);
        // Noted only when the scatter exceeds both half the result's RMS and 10 nm. For an RMS of
        // 30 nm, a scatter of 12 passes and 20 is noted.
        if (result.RMS / 2.0 < scatter && scatter > 10)
            grade.Note(1, IFText("interferograms disagree (scatter %.1f nm RMS)", {scatter}));
    }
    result.Reliability = grade.Level;
    result.ReliabilityNotes =
        grade.Reasons.empty() ? std::string("- all checks passed") + kCrLf : grade.Reasons;
    if (grade.Level < kReliabilityNormal) result.Warnings += ReliabilityWarning(grade.Level, grade.Reasons);
    if (!advice.empty()) result.Notes += advice + kCrLf;
}

void FinishResult(TIFResult& result, const std::vector<TIFPhaseResult>& phases, const TIFOptics& optics,
                  const TIFAnalysisOptions& options) {
    if (!result.Wavefront.Valid) return;
    // The figures come first: the grading reads RMS and RemovedFlags, which are set there.
    ComputeResultFigures(result, optics, options);
    ComputeBestFitConic(result, optics);
    GradeReliability(result, phases, options);
}

TOpticsResult EvaluateOptics(const TIFResult& result, const TIFOptics& optics) {
    TIFEngineScope scope;
    if (!result.Valid) return TOpticsResult{};
    // Works on the residual map, so the PSF, MTF and Strehl ratio describe the wavefront without
    // the removed terms.
    return ComputeOpticsResult(result.ResidualMap, result.Wavefront.Mask, optics.WavelengthNm);
}

}  // namespace vexo
