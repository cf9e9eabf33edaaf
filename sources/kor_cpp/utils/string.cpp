/*
 * Formats booleans, integers and doubles as text: integers by prepending remainder digits in the
 * given base, and doubles as fixed-point text rounded by adding half a unit of the last decimal
 * before the digits are cut.
 */
#include "kor_cpp/utils/string.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "kor_cpp/utils/contract.h"

namespace kor::string {

std::string to_string_bool(bool v) { return v ? "true" : "false"; }

std::string to_string_int(int64_t value, unsigned base) {
    KOR_CONTRACT(base >= 2 && (value < 0 ? base == 10 : base <= 16));
    static constexpr char digits[] = "0123456789ABCDEF";
    const bool negative = value < 0;
    // Work in unsigned so that INT64_MIN has a magnitude.
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    std::string out;
    // The do-while emits "0" for zero, and each pass prepends the lowest digit, so 255 in base 16
    // gives "F" and then "FF".
    do {
        out.insert(out.begin(), digits[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    if (negative) out.insert(out.begin(), '-');
    return out;
}

std::string to_string_double(double x, unsigned digits) {
    if (std::isnan(x)) return "NAN";
    if (std::fabs(x) > DBL_MAX) return "INF";
    if (x > double(std::numeric_limits<int32_t>::max()) || x < double(std::numeric_limits<int32_t>::min()))
        return "OVF";

    // Negative zero does not count as negative, so it prints without a minus sign.
    const bool negative = std::signbit(x) && x != 0.0;
    const double half_unit = 0.5 * std::pow(10.0, -double(digits));
    // 1.25 with one decimal becomes 1.30 here and prints "1.3"; -1.25 becomes -1.30 and prints
    // "-1.3".
    x += negative ? -half_unit : half_unit;

    const double magnitude = std::fabs(x);
    const auto int_part = static_cast<int64_t>(magnitude);
    std::string out = negative ? "-" : "";
    out += std::to_string(int_part);
    if (digits > 0) {
        out += '.';
        double frac = magnitude - double(int_part);
        for (unsigned i = 0; i < digits; ++i) {
            frac *= 10.0;
            int d = static_cast<int>(frac);
            if (d > 9) d = 9;
            out += char('0' + d);
            frac -= d;
        }
    }
    return out;
}

}  // namespace kor::string
