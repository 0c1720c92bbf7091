// General array types and numeric routines: invariant number text, a dense solver,
// the quicksort every module shares, medians and the Marechal approximation.
// Also the conventions that decide numbers (rounding half to even, wrap-safe modulo),
// kept once here so every module rounds the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ImageTypes.h"

namespace vexo {

using TIntArray = std::vector<std::int32_t>;
using TStringArray = std::vector<std::string>;
using TDoubleMatrix = TArray2D<double, MatrixTag>;

// Common base of the system's exceptions.
class EVexoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Rows rows of Cols zeros.
void AllocDoubleMatrix(TDoubleMatrix& m, int rows, int cols);

// ---- rounding and modulo conventions -------------------------------------------------

// "round": to nearest, ties to even.
inline double RoundHalfEven(double x) { return std::nearbyint(x); }

// Round half to even into an int; NaN gives 0 and values beyond the int range saturate,
// so no caller can hit undefined behaviour on absurd input.
inline int RoundToInt(double x) {
    if (std::isnan(x)) return 0;
    double r = std::nearbyint(x);
    if (r >= 2147483647.0) return std::numeric_limits<int>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}
inline std::int64_t RoundToInt64(double x) {
    if (std::isnan(x)) return 0;
    double r = std::nearbyint(x);
    if (r >= 9.2233720368547748e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}
// trunc toward zero into an int, saturating like RoundToInt.
inline int TruncToInt(double x) {
    if (std::isnan(x)) return 0;
    double r = std::trunc(x);
    if (r >= 2147483647.0) return std::numeric_limits<int>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}
inline int FloorToInt(double x) { return TruncToInt(std::floor(x)); }
inline int CeilToInt(double x) { return TruncToInt(std::ceil(x)); }

// a mod n in 0..n-1 for any sign of a (n > 0).
inline int WrapMod(int a, int n) {
    int r = a % n;
    return r < 0 ? r + n : r;
}

// A phase difference wrapped into (-pi, pi]: x - 2pi*round(x/2pi).
inline double WrapPhase(double x) {
    constexpr double twoPi = 6.283185307179586476925286766559;
    return x - twoPi * std::nearbyint(x / twoPi);
}

// ---- invariant number text ---------------------------------------------------------

// Fixed-point text with exactly `digits` decimals, '.' as separator, no grouping.
// NaN gives "NAN", infinities "INF"/"-INF" (callers that write NaN handle it first).
std::string FormatFixedInv(double value, int digits);
// Shortest text that reads back as the same double ("0.1", "1e-300", "-2.5").
std::string FormatFloatInv(double value);
// Integer as text (no grouping).
std::string FormatIntInv(long long value);
// Trims chars below code 33, replaces every ',' by '.', parses; false for empty, unparsable,
// NaN or infinite text.
bool TryStrToFloatInv(std::string_view text, double& value);
double StrToFloatInvDef(std::string_view text, double defaultValue);
// Whole-text integer parse (optional sign, decimal digits, or "0x"/"$" hex); trims blanks.
bool TryStrToIntInv(std::string_view text, long long& value);

// ---- text ----------------------------------------------------------------------------

// The text without its leading and trailing bytes below code 33 (blanks, tabs, line breaks).
std::string TrimText(std::string_view text);
// The text with its ASCII capitals lowered; every other byte is kept.
std::string LowerText(std::string text);
// The text with its ASCII small letters raised; every other byte is kept.
std::string UpperText(std::string text);
// Equal texts when ASCII letter case is ignored.
bool SameTextNoCase(std::string_view a, std::string_view b);

// One argument of FormatInv: an integer, a floating-point number or a text.
class TFormatArg {
  public:
    enum TKind { fkInt, fkUnsigned, fkFloat, fkText };
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    TFormatArg(T v) : Kind(fkInt), Int(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
    TFormatArg(T v) : Kind(fkUnsigned), Unsigned(v) {}
    template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    TFormatArg(T v) : Kind(fkFloat), Float(static_cast<double>(v)) {}
    TFormatArg(const char* v) : Kind(fkText), Text(v ? v : "(null)") {}
    TFormatArg(const std::string& v) : Kind(fkText), Text(v) {}
    TFormatArg(std::string_view v) : Kind(fkText), Text(v) {}

    TKind Kind;
    long long Int = 0;
    unsigned long long Unsigned = 0;
    double Float = 0;
    std::string_view Text;
};

// Text from a printf-style format, the same in every locale ('.' as decimal separator, no
// grouping): fields "%[-0][width][.precision]conv" with conv d, i, u, x, f, g, s and "%%".
// A number given for %s is written as %g would; a field whose argument is missing is kept
// as it stands.
std::string FormatInv(std::string_view format, std::initializer_list<TFormatArg> args);

// ---- linear algebra, sorting, statistics --------------------------------------------

// Gaussian elimination with partial pivoting; x empty whenever false.
bool SolveLinear(const TDoubleMatrix& a, const TDoubleVector& b, TDoubleVector& x);
// Sorts values[lo..hi] ascending in place (the system's quicksort).
void QuickSortDoubles(double* values, int lo, int hi);
inline void QuickSortDoubles(std::vector<double>& values, int lo, int hi) {
    QuickSortDoubles(values.data(), lo, hi);
}
// Median without changing v; mean of the middle two for even length; NaN when empty.
double MedianOfVector(const TDoubleVector& v);
// exp(-(2 pi rms / lambda)^2) clamped to 0..1; 0 when lambda <= 0.
double MarechalStrehl(double rmsNm, double lambdaNm);

}  // namespace vexo
