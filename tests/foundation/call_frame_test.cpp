/*
 * Checks that api_utils::call turns whatever its callable does into one integer result. A normal
 * return gives OK, and hardware, libusb and FTDI-D3XX exceptions each give their own code. Every
 * other exception, and a thrown non-exception value, gives UNKNOWN_ERROR. The tests also check
 * that an exception carried over from another thread through kor::thread_exception maps the same
 * way, and that the exception texts do not depend on the code.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "call_frame.h"
#include "hw/drivers/driver-libusb/exception.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/exception.h"
#include "kor_cpp/korcom/except.h"
#include "kor_cpp/utils/contract.h"
#include "kor_cpp/utils/thread_exception.h"

TEST(CallFrame, MapsEveryFailureToItsCode) {
    struct Case {
        const char* what;
        void (*body)();
        int expected;
    };
    // The d3xx rows expect 3000 plus the code and the libusb rows expect 2000 minus the code, so
    // d3xx 32 gives 3032 and libusb -7 gives 2007.
    const Case cases[] = {
        {"normal return", [] {}, OK},
        {"busy", [] { throw hw::exception(hw::busy); }, BUSY},
        {"not responding", [] { throw hw::exception(12); }, NOT_RESPONDING},
        {"hardware fault", [] { throw hw::exception(100); }, HARDWARE_FAULT},
        {"d3xx 32", [] { throw d3xx::exception(32); }, 3032},
        {"d3xx 2", [] { throw d3xx::exception(2); }, 3002},
        {"libusb io", [] { throw libusb::exception(-1); }, 2001},
        {"libusb no device", [] { throw libusb::exception(-4); }, 2004},
        {"libusb timeout", [] { throw libusb::exception(-7); }, 2007},
        {"out of range", [] { (void)std::vector<int>{}.at(3); }, UNKNOWN_ERROR},
        {"bad alloc", [] { throw std::bad_alloc(); }, UNKNOWN_ERROR},
        {"korcom", [] { throw kor_com::except(1); }, UNKNOWN_ERROR},
        {"contract", [] { KOR_CONTRACT(1 == 2); }, UNKNOWN_ERROR},
        {"not an exception", [] { throw 5; }, UNKNOWN_ERROR},
    };
    for (const auto& c : cases) EXPECT_EQ(api_utils::call(c.body), c.expected) << c.what;
}

TEST(CallFrame, MapsAnExceptionStoredByAnotherThread) {
    kor::thread_exception slot;
    std::thread([&] {
        try {
            throw hw::exception(hw::aborted);
        } catch (...) {
            slot.capture_exception();
        }
    }).join();
    // rethrow_if_any runs inside call, so the hw::aborted captured on the other thread comes out
    // as ABORTED.
    EXPECT_EQ(api_utils::call([&] { slot.rethrow_if_any(); }), ABORTED);
}

TEST(CallFrame, ExceptionTextsAreFixed) {
    EXPECT_STREQ(hw::exception(1).what(), "Hardware Error");
    EXPECT_STREQ(libusb::exception(-1).what(), "LIBUSB Error");
    EXPECT_STREQ(d3xx::exception(1).what(), "FTDI-D3XX Error");
}
