#include "VexoZernike.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "VexoParallel.h"

namespace vexo {

namespace {

constexpr int kMaxRadialTerms = 8;  // (14 - 0)/2 + 1

struct TZernikeTerm {
    int N = 0;
    int M = 0;
    int AbsM = 0;
    double Norm = 0.0;
    int S = 0;                                   // number of radial terms
    std::array<int, kMaxRadialTerms> Power{};    // n - 2s
    std::array<double, kMaxRadialTerms> Coef{};  // signed factorial ratio
};

using TZernikeTable = std::array<TZernikeTerm, kZernikeMaxTerms>;

double Factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
}

TZernikeTable BuildZernikeTable() {
    TZernikeTable t{};
    for (int j = 0; j < kZernikeMaxTerms; ++j) {
        TZernikeTerm& z = t[j];
        ZernikeNM(j, z.N, z.M);
        z.AbsM = std::abs(z.M);
        z.Norm = z.M == 0 ? std::sqrt(z.N + 1.0) : std::sqrt(2.0 * (z.N + 1.0));
        z.S = (z.N - z.AbsM) / 2 + 1;
        for (int s = 0; s < z.S; ++s) {
            z.Power[s] = z.N - 2 * s;
            double c = Factorial(z.N - s) /
                       (Factorial(s) * Factorial((z.N + z.AbsM) / 2 - s) * Factorial((z.N - z.AbsM) / 2 - s));
            z.Coef[s] = (s % 2 == 0) ? c : -c;
        }
    }
    return t;
}

// Written once by the first caller (C++ guarantees a thread-safe initialisation) and only read later.
const TZernikeTable& Table() {
    static const TZernikeTable table = BuildZernikeTable();
    return table;
}

// Radial polynomial of a term as rho^|m| times a polynomial in rho^2 (Horner, highest power first).
inline double RadialPart(const TZernikeTerm& z, double rho2, double rhoAbsM) {
    double acc = z.Coef[0];
    for (int s = 1; s < z.S; ++s) acc = acc * rho2 + z.Coef[s];
    return acc * rhoAbsM;
}

// Evaluates many terms at one point: the angular factors come from the angle-addition recurrence
// and the powers of rho are shared, so a fit pays one square root per sample instead of one
// atan2, pow and cosine per term.
class TTermEvaluator {
  public:
    explicit TTermEvaluator(const TIntArray& terms) : terms_(terms) {
        const TZernikeTable& t = Table();
        for (int j : terms_) maxM_ = std::max(maxM_, t[j].AbsM);
        cosK_.resize(maxM_ + 1);
        sinK_.resize(maxM_ + 1);
        rhoK_.resize(maxM_ + 1);
    }

    // z[t] = Z_{terms[t]}(x, y), written with the given stride.
    void Eval(double x, double y, double* z, std::size_t stride) {
        const TZernikeTable& t = Table();
        const double rho2 = x * x + y * y;
        const double rho = std::sqrt(rho2);
        double c1 = 1.0, s1 = 0.0;  // theta = 0 at the centre
        if (rho > 0) {
            c1 = x / rho;
            s1 = -y / rho;
        }
        cosK_[0] = 1.0;
        sinK_[0] = 0.0;
        rhoK_[0] = 1.0;
        for (int k = 1; k <= maxM_; ++k) {
            cosK_[k] = cosK_[k - 1] * c1 - sinK_[k - 1] * s1;
            sinK_[k] = sinK_[k - 1] * c1 + cosK_[k - 1] * s1;
            rhoK_[k] = rhoK_[k - 1] * rho;
        }
        for (std::size_t i = 0; i < terms_.size(); ++i) {
            const TZernikeTerm& zt = t[terms_[i]];
            double v = zt.Norm * RadialPart(zt, rho2, rhoK_[zt.AbsM]);
            if (zt.M > 0)
                v *= cosK_[zt.AbsM];
            else if (zt.M < 0)
                v *= sinK_[zt.AbsM];
            z[i * stride] = v;
        }
    }

  private:
    const TIntArray& terms_;
    int maxM_ = 0;
    std::vector<double> cosK_, sinK_, rhoK_;
};

// Dot product with four partial sums, so the additions of long vectors overlap.
double Dot(const double* a, const double* b, int n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// Fringe (n, m) by the rule of the Arizona ordering; F = 37 is the 12th-order spherical term.
void FringeRule(int F, int& n, int& m) {
    if (F == 37) {
        n = 12;
        m = 0;
        return;
    }
    const int a = F - 1;
    int b = static_cast<int>(std::sqrt(static_cast<double>(a)));
    while (b * b > a) --b;
    while ((b + 1) * (b + 1) <= a) ++b;
    const int r = a - b * b;
    const int c = r / 2;
    n = b + c;
    m = (r % 2 == 0 || b == c) ? b - c : c - b;
}

}  // namespace

int ZernikeTermCount(int n) {
    if (n < 0) return 0;
    return (n + 1) * (n + 2) / 2;
}

int ZernikeIndex(int n, int m) {
    if (n < 0 || std::abs(m) > n || ((n - m) % 2) != 0) return -1;
    return (n * (n + 2) + m) / 2;
}

void ZernikeNM(int j, int& n, int& m) {
    n = 0;
    m = 0;
    if (j < 0) return;
    while (j >= (n + 1) * (n + 2) / 2) ++n;
    m = 2 * j - n * (n + 2);
}

std::string ZernikeName(int n, int m) {
    struct TNamed {
        int N, M;
        const char* Name;
    };
    static constexpr TNamed kNames[] = {
        {0, 0, "Piston"},
        {1, -1, "Tilt Y"},
        {1, 1, "Tilt X"},
        {2, -2, "Astigmatism 45 deg"},
        {2, 0, "Defocus"},
        {2, 2, "Astigmatism 0 deg"},
        {3, -3, "Trefoil Y"},
        {3, -1, "Coma Y"},
        {3, 1, "Coma X"},
        {3, 3, "Trefoil X"},
        {4, 0, "Spherical aberration"},
    };
    for (const TNamed& t : kNames)
        if (t.N == n && t.M == m) return t.Name;
    char buf[48];
    std::snprintf(buf, sizeof buf, "Z(%d,%d)", n, m);
    return buf;
}

double ZernikeValue(int j, double x, double y) {
    if (j < 0 || j >= kZernikeMaxTerms) return 0.0;
    const TZernikeTerm& z = Table()[j];
    const double rho2 = x * x + y * y;
    const double rho = std::sqrt(rho2);
    const double theta = rho > 0 ? std::atan2(-y, x) : 0.0;
    double rhoAbsM = 1.0;
    for (int k = 0; k < z.AbsM; ++k) rhoAbsM *= rho;
    double v = z.Norm * RadialPart(z, rho2, rhoAbsM);
    if (z.M > 0)
        v *= std::cos(z.AbsM * theta);
    else if (z.M < 0)
        v *= std::sin(z.AbsM * theta);
    return v;
}

double ZernikeSum(const TDoubleVector& coefs, double x, double y) {
    const int n = std::min<int>(static_cast<int>(coefs.size()), kZernikeMaxTerms);
    if (n <= 0) return 0.0;
    // Maps are synthesised cell by cell, so the point's angle and powers are computed once for
    // all terms (angle-addition recurrence instead of one cosine per term).
    const TZernikeTable& t = Table();
    const double rho2 = x * x + y * y;
    const double rho = std::sqrt(rho2);
    double c1 = 1.0, s1 = 0.0;
    if (rho > 0) {
        c1 = x / rho;
        s1 = -y / rho;
    }
    std::array<double, kZernikeMaxOrder + 1> cosK{}, sinK{}, rhoK{};
    cosK[0] = 1.0;
    rhoK[0] = 1.0;
    const int maxM = t[n - 1].N;  // |m| <= n of the last term
    for (int k = 1; k <= maxM; ++k) {
        cosK[k] = cosK[k - 1] * c1 - sinK[k - 1] * s1;
        sinK[k] = sinK[k - 1] * c1 + cosK[k - 1] * s1;
        rhoK[k] = rhoK[k - 1] * rho;
    }
    double sum = 0.0;
    for (int j = 0; j < n; ++j) {
        if (coefs[j] == 0.0) continue;  // NaN compares unequal, so it is not skipped
        const TZernikeTerm& z = t[j];
        double v = z.Norm * RadialPart(z, rho2, rhoK[z.AbsM]);
        if (z.M > 0)
            v *= cosK[z.AbsM];
        else if (z.M < 0)
            v *= sinK[z.AbsM];
        sum += coefs[j] * v;
    }
    return sum;
}

bool FitZernike(const TDoubleVector& X, const TDoubleVector& Y, const TDoubleVector& V,
                const TIntArray& terms, TDoubleVector& coefs) {
    coefs.clear();
    if (terms.empty()) return false;
    int jmax = 0;
    for (int j : terms) {
        if (j < 0 || j >= kZernikeMaxTerms) return false;
        jmax = std::max(jmax, j);
    }
    const std::size_t K = terms.size();
    const std::size_t P = V.size();
    if (X.size() != P || Y.size() != P) return false;
    if (P < K + 1) return false;

    // Normal equations accumulated sample by sample: one rank-one update of the upper triangle
    // per sample, whose inner loops run over contiguous memory without a reduction. The samples
    // go in blocks of a fixed size, each summed on its own (side by side), and the blocks are
    // added in their order: the sums do not depend on the number of threads.
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (P + kBlock - 1) / kBlock;
    const std::size_t stride = K * K + K;  // a block's triangle, then its right-hand side
    std::vector<double> partial(blocks * stride, 0.0);
    ParallelFor(static_cast<int>(blocks), 1, [&](int first, int end) {
        std::vector<double> z(K);
        TTermEvaluator eval(terms);
        for (int k = first; k < end; ++k) {
            double* A = partial.data() + static_cast<std::size_t>(k) * stride;
            double* b = A + K * K;
            const std::size_t stop = std::min(P, (static_cast<std::size_t>(k) + 1) * kBlock);
            for (std::size_t i = static_cast<std::size_t>(k) * kBlock; i < stop; ++i) {
                eval.Eval(X[i], Y[i], z.data(), 1);
                const double v = V[i];
                const double* zp = z.data();
                for (std::size_t t = 0; t < K; ++t) {
                    const double zt = zp[t];
                    b[t] += zt * v;
                    double* row = A + t * K;
                    for (std::size_t u = t; u < K; ++u) row[u] += zt * zp[u];
                }
            }
        }
    });
    std::vector<double> A(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(K * K));
    std::vector<double> b(partial.begin() + static_cast<std::ptrdiff_t>(K * K),
                          partial.begin() + static_cast<std::ptrdiff_t>(stride));
    for (std::size_t k = 1; k < blocks; ++k) {
        const double* pa = partial.data() + k * stride;
        for (std::size_t i = 0; i < K * K; ++i) A[i] += pa[i];
        for (std::size_t t = 0; t < K; ++t) b[t] += pa[K * K + t];
    }
    TDoubleMatrix a;
    AllocDoubleMatrix(a, static_cast<int>(K), static_cast<int>(K));
    for (std::size_t t = 0; t < K; ++t)
        for (std::size_t u = t; u < K; ++u) a[t][u] = a[u][t] = A[t * K + u];
    TDoubleVector c;
    if (!SolveLinear(a, b, c)) return false;
    coefs.assign(static_cast<std::size_t>(jmax) + 1, 0.0);
    for (std::size_t t = 0; t < K; ++t) coefs[terms[t]] = c[t];
    return true;
}

bool FitZernikeFirst(const TDoubleVector& X, const TDoubleVector& Y, const TDoubleVector& V, int K,
                     TDoubleVector& coefs) {
    K = std::clamp(K, 1, kZernikeMaxTerms);
    TIntArray terms(K);
    for (int j = 0; j < K; ++j) terms[j] = j;
    return FitZernike(X, Y, V, terms, coefs);
}

bool FringeNM(int F, int& n, int& m) {
    n = 0;
    m = 0;
    if (F < 1 || F > kFringeTermCount) return false;
    FringeRule(F, n, m);
    return true;
}

int FringeIndex(int n, int m) {
    for (int F = 1; F <= kFringeTermCount; ++F) {
        int fn = 0, fm = 0;
        FringeRule(F, fn, fm);
        if (fn == n && fm == m) return F;
    }
    return 0;
}

TDoubleVector AnsiToFringe(const TDoubleVector& ansi) {
    TDoubleVector fringe(kFringeTermCount, 0.0);
    const TZernikeTable& t = Table();
    for (int F = 1; F <= kFringeTermCount; ++F) {
        int n = 0, m = 0;
        FringeNM(F, n, m);
        const int j = ZernikeIndex(n, m);
        if (j < 0 || j >= static_cast<int>(ansi.size())) continue;
        // Element F - 1 holds Fringe index F; the sine terms change sign with the
        // counter-clockwise angle of the Fringe convention.
        const double v = ansi[j] * t[j].Norm;
        fringe[F - 1] = m < 0 ? -v : v;
    }
    return fringe;
}

bool InitZAnnularBasis(const TByteMask& mask, int K, TZAnnularBasis& basis) {
    basis = TZAnnularBasis{};
    if (mask.empty() || mask.width() <= 0) return false;
    K = std::clamp(K, 1, kZernikeMaxTerms);
    const int cols = mask.width();
    const int rows = mask.height();
    TIntArray pc, pr;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (mask[r][c] != 0) {
                pc.push_back(c);
                pr.push_back(r);
            }
    const int P = static_cast<int>(pc.size());
    const double cx = (cols - 1) / 2.0;
    const double cy = (rows - 1) / 2.0;
    double rmax = 0.0;
    for (int p = 0; p < P; ++p) rmax = std::max(rmax, std::hypot(pc[p] - cx, pr[p] - cy));
    if (P < K || !(rmax > 0)) return false;

    TDoubleMatrix Q, Z;
    AllocDoubleMatrix(Q, K, P);
    AllocDoubleMatrix(Z, K, P);
    {
        // All terms of a point at once: the annulus scaled to radius 1 for the basis, the
        // pupil grid of the mask for the circular terms.
        TIntArray all(K);
        for (int k = 0; k < K; ++k) all[k] = k;
        TTermEvaluator eval(all);
        for (int p = 0; p < P; ++p) {
            eval.Eval((pc[p] - cx) / rmax, -(pr[p] - cy) / rmax, Q[0] + p, static_cast<std::size_t>(P));
            eval.Eval((pc[p] + 0.5) / cols * 2.0 - 1.0, 1.0 - (pr[p] + 0.5) / rows * 2.0, Z[0] + p,
                      static_cast<std::size_t>(P));
        }
    }
    const double invP = 1.0 / P;
    for (int k = 0; k < K; ++k) {
        double* q = Q[k];
        for (int e = 0; e < k; ++e) {  // modified Gram-Schmidt against the finished terms
            const double* qe = Q[e];
            const double c = Dot(q, qe, P) * invP;
            for (int p = 0; p < P; ++p) q[p] -= c * qe[p];
        }
        const double norm = std::sqrt(Dot(q, q, P) * invP);
        if (!(norm >= 1e-14)) return false;
        for (int p = 0; p < P; ++p) q[p] /= norm;
    }
    TDoubleMatrix M;
    AllocDoubleMatrix(M, K, K);
    for (int a = 0; a < K; ++a)
        for (int b = 0; b < K; ++b) M[a][b] = Dot(Q[a], Z[b], P) * invP;
    basis.Valid = true;
    basis.TermCount = K;
    basis.PointCount = P;
    basis.Cols = std::move(pc);
    basis.Rows = std::move(pr);
    basis.Q = std::move(Q);
    basis.M = std::move(M);
    return true;
}

TDoubleVector ZAnnularFromZernike(const TZAnnularBasis& basis, const TDoubleVector& coefs) {
    if (!basis.Valid || basis.M.height() != basis.TermCount) return {};
    const int K = basis.TermCount;
    const int nb = std::min(static_cast<int>(coefs.size()), K);
    TDoubleVector out(K, 0.0);
    for (int a = 0; a < K; ++a) {
        double s = 0.0;
        for (int b = 0; b < nb; ++b) s += basis.M[a][b] * coefs[b];
        out[a] = s;
    }
    return out;
}

}  // namespace vexo
