#pragma once
// The firmware functions of the C interface as the firmware tests call and
// poll them: images passed as the caller passes them, the flags and the
// last error as a client reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "orvel_api.h"
#include "orvel_virtual/files.h"

namespace firmware_api {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// The three images in the order the C functions take them; an empty one is
// passed as a null pointer with length 0.
struct images {
    bytes mcu, recovery, fpga;
};

inline images factory() {
    return {orvel_virtual::factory_image(orvel_virtual::image_kind::controller),
            orvel_virtual::factory_image(orvel_virtual::image_kind::recovery),
            orvel_virtual::factory_image(orvel_virtual::image_kind::core)};
}

inline images with_fpga(bytes fpga) {
    images im = factory();
    im.fpga = std::move(fpga);
    return im;
}

inline char* data_of(bytes& b) { return b.empty() ? nullptr : reinterpret_cast<char*>(b.data()); }
inline uint32_t size_of(const bytes& b) { return uint32_t(b.size()); }

inline ihwapi_err_code_t check(void* h, images im, bool& needed) {
    return orvelapi_check_fw_update_needed(h, &needed, data_of(im.mcu), size_of(im.mcu), data_of(im.recovery),
                                           size_of(im.recovery), data_of(im.fpga), size_of(im.fpga));
}

inline ihwapi_err_code_t launch(void* h, bool force, images im) {
    return orvelapi_launch_fw_update(h, force, data_of(im.mcu), size_of(im.mcu), data_of(im.recovery),
                                     size_of(im.recovery), data_of(im.fpga), size_of(im.fpga));
}

inline bool done_flag(void* h) {
    bool done = false;
    EXPECT_EQ(orvelapi_get_firmware_update_done_flag(h, &done), OK);
    return done;
}

inline bool ready_flag(void* h) {
    bool ready = false;
    return orvelapi_get_ready_flag(h, &ready) == OK && ready;
}

inline uint8_t progress_of(void* h) {
    uint8_t p = 0xFF;
    EXPECT_EQ(orvelapi_get_firmware_update_progress(h, &p), OK);
    return p;
}

inline std::string last_error_text(void* h) {
    char text[512] = {};
    EXPECT_EQ(orvelapi_get_last_error_text(h, text, sizeof text), OK);
    return text;
}

// The background operation (update or serial change) has ended as a client
// sees it: done, or a failure recorded, and the operation lock free again.
// Generous: an update restarts the instrument and opens it anew.
inline bool wait_end(void* h, std::chrono::milliseconds limit = 60s) {
    return api_test::eventually(
        [&] {
            bool done = false;
            if (orvelapi_get_firmware_update_done_flag(h, &done) != OK) return false;
            return (done || orvelapi_get_last_error(h) != OK) && ready_flag(h);
        },
        limit);
}

}  // namespace firmware_api
