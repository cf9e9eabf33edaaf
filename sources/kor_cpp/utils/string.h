#pragma once
// Number-to-text conversions used in log and status messages.
#include <cstdint>
#include <string>

namespace kor::string {

std::string to_string_bool(bool v);

// Integer in base 2..16, digits "0123456789ABCDEF". A negative value is
// accepted only in base 10; other bases throw kor::contract_violation.
std::string to_string_int(int64_t value, unsigned base = 10);

// Fixed-point text with `digits` decimals, rounded half away from zero.
// "NAN" for NaN, "INF" beyond the finite range, "OVF" outside int32.
std::string to_string_double(double x, unsigned digits);

}  // namespace kor::string
