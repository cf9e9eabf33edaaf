#pragma once
// Scaffolding of the C interface tests: they see the library only through its
// public header and the shared library, and drive the virtual instrument
// through its control interface.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvel_api.h"
#include "orvel_virtual/bench.h"
#include "orvel_virtual/instrument.h"
#include "orvel_virtual/types.h"
#include "support/eventually.h"
#include "support/virtual_checks.h"

namespace api_test {

using test_support::eventually;

// A handle freed at the end of the scope.
class handle {
public:
    explicit handle(orvelapi_model_t model) {
        if (orvelapi_create_new_handle(&h_, model) != OK) ADD_FAILURE() << "no handle for model " << int(model);
    }
    ~handle() { orvelapi_free(h_); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    operator void*() const { return h_; }

private:
    void* h_ = nullptr;
};

inline std::string serial(orvelapi_model_t model, unsigned n) { return orvel_virtual::make_serial(uint16_t(model), n); }

inline bool is_open(void* h) {
    bool open = false;
    return orvelapi_get_device_open_flag(h, &open) == OK && open;
}

// An empty bench per test that checks the host misused no USB handle.
class bench_fixture : public ::testing::Test {
protected:
    test_support::checked_bench bench;
};

}  // namespace api_test
