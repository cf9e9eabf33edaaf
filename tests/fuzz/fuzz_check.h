#pragma once
// Invariant checks of the fuzz targets. A failed check names the expression
// and aborts, so libFuzzer keeps the input as a crash and the replay driver's
// test fails with the reason on its output.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(expr)                                                                            \
    do {                                                                                            \
        if (!(expr)) {                                                                              \
            std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #expr, __FILE__, __LINE__); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)
