// Zernike polynomials of the engine: ANSI single index, unit-RMS normalisation over the unit
// disc, evaluation, unweighted least-squares fits, names, the Fringe order for displays and
// an annular basis for obstructed pupils.
//
// Conventions: term (n, m) has the ANSI index j = (n(n+2) + m)/2; the table covers j = 0..119
// (radial orders 0 to 14). A point (x, y) of the unit disc (x right, y up) has
// theta = atan2(-y, x), so theta runs clockwise as the map is shown; m > 0 selects
// cos(m theta), m < 0 sin(|m| theta). Coefficient vectors are indexed by j (nm in every caller);
// elements beyond a vector's end count as 0.
//
// The only state is the term table, built once on first use (thread-safe static
// initialisation) and read-only afterwards, so everything here may be called from any thread.
#pragma once

#include <string>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

inline constexpr int kZernikeMaxTerms = 120;
inline constexpr int kZernikeMaxOrder = 14;
inline constexpr int kFringeTermCount = 37;

// (n+1)(n+2)/2 terms of orders 0..n; 0 when n < 0.
int ZernikeTermCount(int n);
// (n(n+2) + m)/2, or -1 unless n >= 0, |m| <= n and n - m even.
int ZernikeIndex(int n, int m);
// Inverse of ZernikeIndex for j >= 0 (n = m = 0 for negative j).
void ZernikeNM(int j, int& n, int& m);
// English name of the low-order terms, "Z(n,m)" for the others.
std::string ZernikeName(int n, int m);

// Z_j(x, y); 0 when j lies outside 0..119.
double ZernikeValue(int j, double x, double y);
// Sum of coefficient_j * Z_j(x, y) over the vector (at most 120 terms); exact zeros are skipped.
double ZernikeSum(const TDoubleVector& coefs, double x, double y);

// Unweighted least squares of the listed terms to the samples (X_i, Y_i, V_i). On success coefs
// has max(term) + 1 elements, the unlisted ones 0. Coefs is empty whenever the result is false
// (no terms, a term outside the table, unequal vector lengths, not more samples than terms, or a
// singular normal matrix).
bool FitZernike(const TDoubleVector& X, const TDoubleVector& Y, const TDoubleVector& V,
                const TIntArray& terms, TDoubleVector& coefs);
// FitZernike with the terms 0..K-1, K clamped to 1..120.
bool FitZernikeFirst(const TDoubleVector& X, const TDoubleVector& Y, const TDoubleVector& V, int K,
                     TDoubleVector& coefs);

// Fringe (University of Arizona) index F = 1..37: its (n, m); false and n = m = 0 otherwise.
bool FringeNM(int F, int& n, int& m);
// Fringe index 1..37 of the term, 0 when it has none.
int FringeIndex(int n, int m);
// The 37 Fringe coefficients (unnormalised, counter-clockwise angle) of an ANSI unit-RMS vector;
// element F - 1 holds index F.
TDoubleVector AnsiToFringe(const TDoubleVector& ansi);

// Orthonormal annular basis sampled on the non-zero cells of a mask (row-major order), with the
// transfer matrix from circular Zernike coefficients to annular ones.
struct TZAnnularBasis {
    bool Valid = false;
    int TermCount = 0;
    int PointCount = 0;
    TIntArray Cols;
    TIntArray Rows;
    TDoubleMatrix Q;  // TermCount rows of PointCount values
    TDoubleMatrix M;  // TermCount x TermCount
};

// Builds the basis for K terms (clamped to 1..120); false (Valid false) when the mask is empty,
// has fewer points than terms, or a term is linearly dependent on the earlier ones over the points.
bool InitZAnnularBasis(const TByteMask& mask, int K, TZAnnularBasis& basis);
// Annular coefficients (TermCount elements) of the wavefront sum c_b Z_b; empty for an invalid basis.
TDoubleVector ZAnnularFromZernike(const TZAnnularBasis& basis, const TDoubleVector& coefs);

}  // namespace vexo
