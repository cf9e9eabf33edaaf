#include "handle_guard.h"

#include <cstdlib>

#include "models.h"
#include "routines.h"

namespace orvel_bench {

namespace {
// The model whose product code begins a serial number; the 18-channel model
// when it is none of them.
orvelapi_model_t model_of(const char* serial) {
    const auto* row = orvel_tools::find_model_of_serial(serial ? serial : "");
    return row ? row->model : ORVEL_S;
}

// The descriptor's strings belong to the caller.
struct owned_descriptor {
    orvelapi_descriptor_t d{nullptr, nullptr};
    ~owned_descriptor() {
        std::free(d.serial_number);
        std::free(d.description);
    }
};

bool ready(void* h) {
    bool r = false;
    return orvelapi_get_ready_flag(h, &r) == OK && r;
}
}  // namespace

void handle_guard::open_first() {
    release();
    // A handle lists every instrument of the family whatever its model; the
    // first one listed decides the model of the handle that opens it.
    assert_err(orvelapi_create_new_handle(&handle_, ORVEL_S));
    assert_err(orvelapi_create_device_list(handle_));
    uint16_t count = 0;
    assert_err(orvelapi_get_devices_count(handle_, &count));
    if (count == 0) assert_err(DEVICE_NOT_FOUND);
    owned_descriptor first;
    assert_err(orvelapi_get_device_descriptor(handle_, 0, &first.d));
    const orvelapi_model_t model = model_of(first.d.serial_number);
    if (model != ORVEL_S) {
        release();
        assert_err(orvelapi_create_new_handle(&handle_, model));
        assert_err(orvelapi_create_device_list(handle_));
    }
    assert_err(orvelapi_device_open(handle_, first.d));
    open_ = true;
}

void handle_guard::close() {
    if (handle_ && open_) assert_err(orvelapi_device_close(handle_));
}

void handle_guard::release() {
    if (!handle_) return;
    if (open_) {
        if (!ready(handle_)) {
            orvelapi_request_abort(handle_);
            for (int i = 0; i < 300 && !ready(handle_); ++i) msleep(100);
        }
        bool is_open = true;
        if (orvelapi_get_device_open_flag(handle_, &is_open) == OK && is_open) orvelapi_device_close(handle_);
        // The close runs on a library thread: wait for it before freeing.
        for (int i = 0; i < 100; ++i) {
            if (orvelapi_get_device_open_flag(handle_, &is_open) != OK || !is_open) break;
            msleep(100);
        }
        for (int i = 0; i < 100 && !ready(handle_); ++i) msleep(100);
    }
    orvelapi_free(handle_);
    handle_ = nullptr;
    open_ = false;
}

}  // namespace orvel_bench
