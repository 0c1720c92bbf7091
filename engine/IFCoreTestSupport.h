// Synthetic carrier-fringe interferograms of a known wavefront for the pipeline's tests and
// benchmark. Header only, so the library never carries it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "IFModel.h"
#include "IFSynth_test_util.h"
#include "VexoZernike.h"

namespace vexo::testsupport {

// Optical path difference in nm of a conic of constant K against the sphere of radius R (mm)
// about its centre of curvature, at zone height h (mm): the artificial null, derived here from
// the geometry on its own.
inline double ConicNullOpdNm(double k, double rMm, double hMm) {
    const double t = 1.0 - (hMm / rMm) * (hMm / rMm) * (1.0 + k);
    if (t <= 0) return 0.0;
    const double z = hMm * hMm / (rMm * (1.0 + std::sqrt(t)));
    return 2.0 * (std::sqrt((rMm - z) * (rMm - z) + hMm * hMm) - rMm) * 1e6;
}

struct TSyntheticFringes {
    int Width = 520;
    int Height = 500;
    double CX = 262.3;  // pupil centre, column
    double CY = 247.6;  // pupil centre, row
    double R = 200.0;   // pupil radius, pixels
    double Obstruction = 0.0;
    // Wavefront error of the optics in its own frame (ANSI, unit RMS, nm).
    TDoubleVector Coefs;
    // Astigmatism of the stand, fixed in the camera (nm of wavefront error, terms 5 and 3).
    double StandAstig0 = 0.0;
    double StandAstig45 = 0.0;
    double RotationDeg = 0.0;  // rotation of the optics for this picture
    double TestFactor = 1.0;   // wavefront error per OPD (0.5 in autocollimation)
    // Artificial null of a conic at its centre of curvature added to the OPD (when Roc > 0).
    double NullConic = 0.0;
    double NullRocMm = 0.0;
    double NullDiameterMm = 0.0;
    // A turned edge of the optics: its wavefront error falls by TurnedEdgeNm from radius
    // TurnedEdgeFrom to the rim, as the square of the distance into the band.
    double TurnedEdgeNm = 0.0;
    double TurnedEdgeFrom = 0.95;
    double WavelengthNm = 632.8;
    double CarrierX = 14.0;  // fringes across the pupil diameter, along x and y
    double CarrierY = 5.0;
    double PhaseSign = 1.0;     // -1 renders the wavefront with the opposite sign
    double PhaseStepDeg = 0.0;  // reference phase added to every pixel (a PSI frame's step)
    double Level = 24000.0;     // mean brightness inside the pupil
    double Contrast = 0.8;
    double Background = 600.0;
    double Noise = 150.0;  // Gaussian noise, counts
    unsigned Seed = 7;
};

// The turned edge's part of the wavefront error (nm) at radius rho.
inline double SyntheticTurnedEdge(const TSyntheticFringes& s, double rho) {
    if (s.TurnedEdgeNm == 0.0 || rho <= s.TurnedEdgeFrom || s.TurnedEdgeFrom >= 1.0) return 0.0;
    const double t = (rho - s.TurnedEdgeFrom) / (1.0 - s.TurnedEdgeFrom);
    return -s.TurnedEdgeNm * t * t;
}

// OPD (nm) at pupil point (x, y) of the camera frame for the picture described by S.
inline double SyntheticOpd(const TSyntheticFringes& s, double x, double y) {
    const double a = s.RotationDeg * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a), sn = std::sin(a);
    // The optics turned by the rotation: the camera sees at (x, y) what the optics has at the
    // point turned back (RotateMap with the item's rotation undoes it).
    const double xo = c * x + sn * y, yo = -sn * x + c * y;
    double w = ZernikeSum(s.Coefs, xo, yo) + SyntheticTurnedEdge(s, std::hypot(x, y));
    w += s.StandAstig0 * ZernikeValue(5, x, y) + s.StandAstig45 * ZernikeValue(3, x, y);
    double opd = w / s.TestFactor;
    if (s.NullRocMm > 0)
        opd += ConicNullOpdNm(s.NullConic, s.NullRocMm, std::hypot(x, y) * s.NullDiameterMm / 2.0);
    return opd;
}

// The picture as 16-bit counts in a double image.
inline TDoubleImage RenderFringes(const TSyntheticFringes& s) {
    TDoubleImage img(s.Width, s.Height, 0.0);
    std::mt19937 rng(s.Seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double twoPi = 6.283185307179586;
    for (int r = 0; r < s.Height; ++r)
        for (int col = 0; col < s.Width; ++col) {
            const double x = (col - s.CX) / s.R, y = (s.CY - r) / s.R;
            const double rho = std::hypot(x, y);
            double v = s.Background;
            if (rho <= 1.0 && rho >= s.Obstruction) {
                const double carrier = twoPi * (s.CarrierX * x + s.CarrierY * y) / 2.0;
                const double phase = carrier + s.PhaseSign * twoPi * SyntheticOpd(s, x, y) / s.WavelengthNm +
                                     s.PhaseStepDeg * 3.14159265358979323846 / 180.0;
                const double illum = 1.0 - 0.15 * rho * rho;
                v = s.Level * illum * (1.0 + s.Contrast * std::cos(phase));
            }
            v += s.Noise * noise(rng);
            img[r][col] = std::clamp(std::nearbyint(v), 0.0, 65535.0);
        }
    return img;
}

// A loaded item holding the picture.
inline TIFImageItem SyntheticItem(const TSyntheticFringes& s, const std::string& name) {
    TIFImageItem item = DefaultImageItem(name);
    item.RotationDeg = s.RotationDeg;
    item.Image = RenderFringes(s);
    item.Loaded = true;
    item.MaxValue = 65535.0;
    item.ChannelUsed = 1;
    item.Info = "synthetic";
    return item;
}

// Frame K (of steps of 90 deg) of a mirror (R 120 at 201.3, 178.6 in a 400 x 360 frame) inside a
// fringe-less halo ring out to 1.3 radii that is brighter than the mirror's mean, the whole
// frame moved by (dx, dy).
inline TIFImageItem HaloPsiFrame(int k, double dx = 0.0, double dy = 0.0) {
    synth::TSynthInterferogram s;
    s.Width = 400;
    s.Height = 360;
    s.CX = 201.3 + dx;
    s.CY = 178.6 + dy;
    s.R = 120.0;
    s.PeriodPx = 24;
    s.Contrast = 0.7;
    s.PhaseOffsetRad = k * 3.14159265358979 / 2;
    s.Brightness = 1000;
    s.Background = 60;
    s.HaloOuter = 1.3;
    s.HaloLevel = 1300;
    s.NoiseSigma = 4;
    s.Seed = 50 + k;
    TIFImageItem it = DefaultImageItem("/psi/halo" + std::to_string(k) + ".png");
    it.Image = synth::RenderInterferogram(s);
    it.Loaded = true;
    it.MaxValue = 65535;
    it.ChannelUsed = 1;
    it.PsiStepDeg = 90.0 * k;
    return it;
}

// RMS difference in nm of two coefficient vectors over the terms from astigmatism upwards
// (piston, tilt and defocus left out), up to Terms.
inline double CoefDifferenceRms(const TDoubleVector& a, const TDoubleVector& b, int terms) {
    double ss = 0.0;
    for (int t = 3; t < terms; ++t) {
        if (t == 4) continue;
        const double d =
            (t < static_cast<int>(a.size()) ? a[t] : 0.0) - (t < static_cast<int>(b.size()) ? b[t] : 0.0);
        ss += d * d;
    }
    return std::sqrt(ss);
}

}  // namespace vexo::testsupport
