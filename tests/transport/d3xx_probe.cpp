// Child process of the loader tests: tries two bridge operations and prints
// what happened. Built without a run path to the virtual instrument, so the
// test chooses which D3XX library it finds through LD_LIBRARY_PATH.
#include <cstdio>
#include <exception>

#include "hw/drivers/ftdi-d3xx/ft245.h"

int main() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            d3xx::ft245 bridge;
            std::printf("status: %d\n", int(bridge.open("739160900001", "ORVEL-CORE")));
        } catch (const std::exception& e) {
            std::printf("exception: %s\n", e.what());
        }
        std::fflush(stdout);
    }
    return 0;
}
