/*
 * Converts numbers to text and back independently of the locale, and supplies case and trim
 * helpers, a dense linear solver, an in-place sort, a median and a Strehl estimate. Number text is
 * built by std::to_chars in stack buffers; FormatInv takes one argument per field, has it
 * converted, then pads it. The parsers trim through TrimLow and write their output only once the
 * whole text has been accepted. The functions share no mutable state, so calls need no particular
 * order.
 */
#include "VexoTypes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace vexo {

// The array takes its column count first, so the two sizes change places here; the result is then
// indexed as m[row][column].
void AllocDoubleMatrix(TDoubleMatrix& m, int rows, int cols) { m.assign(cols, rows, 0.0); }

std::string FormatFixedInv(double value, int digits) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    if (digits < 0) digits = 0;
    if (digits > 18) digits = 18;
    // The largest double has 309 integer digits; with sign, point and 18 decimals that makes 329
    // characters, so raising the digit limit means checking this size again.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (res.ec != std::errc()) return "0";
    std::string s(buf, res.ptr);
    // "-0.00" reads as a sign the value does not carry at this precision.
    if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

// Without a precision argument std::to_chars picks the fewest digits that round-trip. Unlike
// FormatFixedInv, this keeps the sign of a negative zero, giving "-0".
std::string FormatFloatInv(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

namespace {

// Converts one %f or %g field for FormatInv, with printf's lower-case spellings for NaN and
// infinity. A negative precision means none was given and becomes 6; the cap of 60 keeps the
// longest fixed text within the buffer.
std::string NumberText(double v, char conv, int precision) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (precision < 0) precision = 6;
    if (precision > 60) precision = 60;
    char buf[400];
    std::to_chars_result res{};
    if (conv == 'f') {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    } else {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                            precision == 0 ? 1 : precision);
    }
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

}  // namespace

// Scans the format once, copying plain characters and consuming arguments from left to right. For
// example, "%05d" with -42 gives "-0042".
std::string FormatInv(std::string_view format, std::initializer_list<TFormatArg> args) {
    std::string out;
    auto next = args.begin();
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[-0][width][.precision]conv
        size_t j = i + 1;
        bool left = false, zero = false;
        for (; j < format.size() && (format[j] == '-' || format[j] == '0'); ++j)
            (format[j] == '-' ? left : zero) = true;
        // Precision -1 marks "not given", which differs from a bare '.', meaning 0. Both numbers
        // are capped at 1000 while being read, so a long run of digits cannot overflow the int.
        int width = 0, precision = -1;
        for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
            width = std::min(1000, width * 10 + (format[j] - '0'));
        if (j < format.size() && format[j] == '.') {
            precision = 0;
            for (++j; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
                precision = std::min(1000, precision * 10 + (format[j] - '0'));
        }
        // Length modifiers are skipped because the argument carries its own type.
        for (; j < format.size() && (format[j] == 'l' || format[j] == 'z' || format[j] == 'h'); ++j) {
        }
        const char conv = j < format.size() ? format[j] : '\0';
        // std::strchr also finds the terminating zero, so a format that ends inside a field needs
        // its own test. An unknown conversion is copied as written and uses up no argument.
        if (std::strchr("diuxfgs", conv) == nullptr || conv == '\0' || next == args.end()) {
            out.append(format.substr(i, j < format.size() ? j + 1 - i : j - i));
            i = j + 1;
            continue;
        }
        const TFormatArg& a = *next++;
        std::string field;
        if (conv == 's') {
            if (a.Kind == TFormatArg::fkText)
                field = std::string(a.Text);
            else if (a.Kind == TFormatArg::fkFloat)
                field = NumberText(a.Float, 'g', -1);
            else
                field = a.Kind == TFormatArg::fkInt ? std::to_string(a.Int) : std::to_string(a.Unsigned);
            // For text, precision is a maximum length in bytes, not in characters.
            if (precision >= 0 && field.size() > static_cast<size_t>(precision)) field.resize(precision);
            zero = false;
        } else if (conv == 'f' || conv == 'g') {
            const double v = a.Kind == TFormatArg::fkFloat      ? a.Float
                             : a.Kind == TFormatArg::fkInt      ? static_cast<double>(a.Int)
                             : a.Kind == TFormatArg::fkUnsigned ? static_cast<double>(a.Unsigned)
                                                                : std::nan("");
            field = NumberText(v, conv, precision);
            // Zero padding would turn "inf" into "00inf", so non-finite values are padded with
            // blanks.
            if (!std::isfinite(v)) zero = false;
        } else {  // d, i, u, x
            // The argument's type decides the conversion, not the letter: a signed -255 under %x
            // gives "-ff", and 3.9 under %d gives "3". The 9e18 bound keeps the cast within long
            // long; NaN or larger values leave the field empty.
            const int base = conv == 'x' ? 16 : 10;
            char buf[40];
            std::to_chars_result res{};
            if (a.Kind == TFormatArg::fkInt)
                res = std::to_chars(buf, buf + sizeof buf, a.Int, base);
            else if (a.Kind == TFormatArg::fkUnsigned)
                res = std::to_chars(buf, buf + sizeof buf, a.Unsigned, base);
            else if (a.Kind == TFormatArg::fkFloat && std::isfinite(a.Float) && std::fabs(a.Float) < 9e18)
                res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(a.Float), base);
            else
                res.ptr = buf;
            field.assign(buf, res.ptr);
            if (a.Kind == TFormatArg::fkText) field = std::string(a.Text);
        }
        if (static_cast<int>(field.size()) < width) {
            const size_t pad = static_cast<size_t>(width) - field.size();
            if (left)
                field.append(pad, ' ');
            else if (zero) {
                // Zeros go after a minus sign, not before it.
                const size_t at = (!field.empty() && field[0] == '-') ? 1 : 0;
                field.insert(at, pad, '0');
            } else
                field.insert(0, pad, ' ');
        }
        out += field;
        i = j + 1;
    }
    return out;
}

std::string FormatIntInv(long long value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

// Returns a view into the caller's text, so it is valid only as long as that text. The unsigned
// cast keeps bytes above 127, such as UTF-8 sequences, from comparing as negative and being
// trimmed.
static std::string_view TrimLow(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && static_cast<unsigned char>(t[a]) < 33) ++a;
    while (b > a && static_cast<unsigned char>(t[b - 1]) < 33) --b;
    return t.substr(a, b - a);
}

std::string TrimText(std::string_view text) { return std::string(TrimLow(text)); }

std::string LowerText(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string UpperText(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool TryStrToFloatInv(std::string_view text, double& value) {
    std::string s(TrimLow(text));
    if (s.empty()) return false;
    // "1,5" reads as 1.5, but "1,234.5" becomes "1.234.5", where parsing stops at the second point
    // and the text is refused.
    std::replace(s.begin(), s.end(), ',', '.');
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // std::from_chars does not accept a leading plus, so it is skipped here; a second sign after
    // it is refused.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-' || *first == '+') return false;
    }
    double v = 0;
    auto res = std::from_chars(first, last, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != last) return false;
    // std::from_chars accepts words such as "inf" and "nan", which are turned away here.
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

double StrToFloatInvDef(std::string_view text, double defaultValue) {
    double v;
    return TryStrToFloatInv(text, v) ? v : defaultValue;
}

// The sign is taken off before the base prefix, so "-$10" gives -16. The magnitude is parsed as
// unsigned and range-checked afterwards; value stays untouched on failure.
bool TryStrToIntInv(std::string_view text, long long& value) {
    std::string_view s = TrimLow(text);
    if (s.empty()) return false;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 1 && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    unsigned long long u = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
    if (neg) {
        // The magnitude 9223372036854775808 is valid only with a minus sign. It is mapped straight
        // to the minimum, because it does not fit a long long before negation.
        if (u > 9223372036854775808ull) return false;
        value =
            u == 9223372036854775808ull ? std::numeric_limits<long long>::min() : -static_cast<long long>(u);
    } else {
        if (u > 9223372036854775807ull) return false;
        value = static_cast<long long>(u);
    }
    return true;
}

// Works on a copy of a with b appended as column n, so a is left unchanged; columns of a beyond n
// are ignored. x must not be the same vector as b, since x is cleared before b is read.
bool SolveLinear(const TDoubleMatrix& a, const TDoubleVector& b, TDoubleVector& x) {
    x.clear();
    const int n = static_cast<int>(b.size());
    if (n == 0 || a.height() != n || a.width() < n) return false;
    TDoubleMatrix m;
    AllocDoubleMatrix(m, n, n + 1);
    double amax = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            m[i][j] = a[i][j];
            amax = std::max(amax, std::fabs(a[i][j]));
        }
        m[i][n] = b[i];
    }
    if (!(amax > 0)) return false;
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::fabs(m[k][k]);
        for (int i = k + 1; i < n; ++i) {
            double v = std::fabs(m[i][k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        // The pivot limit scales with the largest coefficient, so multiplying the whole matrix by
        // a constant does not change the verdict. The negated test also rejects a NaN pivot.
        if (!(best > 1e-14 * amax)) return false;
        // For rows (0 1 | 2) and (1 0 | 3) the first pivot is 0, so the rows are swapped and x
        // becomes (3, 2).
        if (p != k)
            for (int j = 0; j <= n; ++j) std::swap(m[k][j], m[p][j]);
        for (int i = k + 1; i < n; ++i) {
            double f = m[i][k] / m[k][k];
            if (f != 0.0)
                for (int j = k; j <= n; ++j) m[i][j] -= f * m[k][j];
        }
    }
    TDoubleVector r(n);
    // Back substitution runs from the last row up, as each row needs the unknowns to its right.
    for (int i = n - 1; i >= 0; --i) {
        double s = m[i][n];
        for (int j = i + 1; j < n; ++j) s -= m[i][j] * r[j];
        r[i] = s / m[i][i];
    }
    x = std::move(r);
    return true;
}

// Both bounds are inclusive, and lo >= hi does nothing.
void QuickSortDoubles(double* values, int lo, int hi) {
    while (lo < hi) {
        double p = values[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        // The scans stop at values equal to the pivot, which keeps them inside the range without
        // index checks.
        do {
            while (values[i] < p) ++i;
            while (p < values[j]) --j;
            if (i <= j) {
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Recursing into the smaller part and looping on the larger keeps the stack depth
        // logarithmic even for badly split input.
        if (j - lo < hi - i) {
            QuickSortDoubles(values, lo, j);
            lo = i;
        } else {
            QuickSortDoubles(values, i, hi);
            hi = j;
        }
    }
}

double MedianOfVector(const TDoubleVector& v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    // The middle elements by selection: those a full sort puts there.
    TDoubleVector c = v;
    const std::size_t n = c.size();
    const auto mid = c.begin() + static_cast<std::ptrdiff_t>(n / 2);
    // Afterwards nothing before mid is larger than *mid, so the lower middle value is the maximum
    // of that front part: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    std::nth_element(c.begin(), mid, c.end());
    if (n % 2 == 1) return *mid;
    return (*std::max_element(c.begin(), mid) + *mid) / 2.0;
}

// Both lengths must share a unit, as only their ratio counts: 50 and 700 give t of about 0.449 and
// a result of about 0.82. A NaN rms passes both clamps and is returned as NaN.
double MarechalStrehl(double rmsNm, double lambdaNm) {
    if (!(lambdaNm > 0)) return 0.0;
    const double t = 2.0 * 3.14159265358979323846 * rmsNm / lambdaNm;
    double s = std::exp(-t * t);
    if (s < 0) s = 0;
    if (s > 1) s = 1;
    return s;
}

}  // namespace vexo
