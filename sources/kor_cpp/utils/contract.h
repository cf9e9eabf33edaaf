#pragma once
// Contract checks for programming errors. A failed check throws
// kor::contract_violation naming the expression and the source file, so that
// a broken invariant never takes the caller's process down: the exported call
// frame turns it into UNKNOWN_ERROR. Input that callers or the instrument can
// reach is refused with hw::exception codes instead, never through this.
#include <stdexcept>
#include <string>

namespace kor {

class contract_violation : public std::logic_error {
public:
    contract_violation(const char* expression, const char* file, int line)
        : std::logic_error(std::string("contract failed: ") + expression + " (" + file + ":" + std::to_string(line) +
                           ")") {}
};

}  // namespace kor

#define KOR_CONTRACT(expr)                                                       \
    do {                                                                         \
        if (!(expr)) throw ::kor::contract_violation(#expr, __FILE__, __LINE__); \
    } while (0)
