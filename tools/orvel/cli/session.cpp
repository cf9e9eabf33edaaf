/*
 * Wraps one library handle, made for one model, in a session that lists instruments, opens one,
 * restarts it and closes it. open_instrument lists through a probe session, picks the instrument
 * by serial or takes the first, works out its model from the serial and opens it on a session of
 * that model, reusing the probe when the models match. The destructor ends unfinished work, closes
 * and frees the handle; closing, readiness and reappearance after a restart are all waited for by
 * polling with time bounds.
 */
#include "session.h"

#include <cstdlib>
#include <thread>

#include "api_error.h"
#include "values.h"

namespace orvel_cli {

using namespace std::chrono_literals;

session::session(orvelapi_model_t model) : model_(model) {
    check(orvelapi_create_new_handle(&handle_, model), "creating a library handle");
}

// When open and still busy, an abort is requested and readiness awaited up to 30 s before closing;
// the handle is freed whether or not an instrument was ever opened.
session::~session() {
    if (open_) {
        if (!ready()) {
            orvelapi_request_abort(handle_);
            wait_ready(30s);
        }
        orvelapi_device_close(handle_);
        wait_closed();
    }
    orvelapi_free(handle_);
}

void session::wait_closed() {
    // The close completes on a library thread; wait for it before going on.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        bool is_open = false;
        if (orvelapi_get_device_open_flag(handle_, &is_open) != OK || !is_open) break;
        std::this_thread::sleep_for(20ms);
    }
    wait_ready(10s);
}

void session::reboot_and_close() {
    check_with_text(handle_, orvelapi_reboot_and_close(handle_), ("restarting instrument " + serial_).c_str());
    wait_closed();
    // Cleared so that the destructor does not close the handle a second time.
    open_ = false;
}

void session::open_when_back(const std::string& serial, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& e : list())
            if (e.serial == serial) {
                // Listed before it answers: an open too early fails, so it is tried again.
                std::string sn = e.serial, description = e.description;
                // The library takes the descriptor's strings as non-const pointers, so local
                // copies are passed.
                if (orvelapi_device_open(handle_, {sn.data(), description.data()}) == OK) {
                    open_ = true;
                    serial_ = serial;
                    return;
                }
            }
        // The deadline is checked only after a full pass over the list, so one listing is always
        // tried; past it, DEVICE_NOT_FOUND names the serial waited for.
        if (std::chrono::steady_clock::now() >= until)
            throw api_failure(DEVICE_NOT_FOUND, "waiting for instrument " + serial + " to come back");
        std::this_thread::sleep_for(250ms);
    }
}

std::vector<instrument_entry> session::list() {
    check(handle_, orvelapi_create_device_list(handle_), "listing the instruments");
    uint16_t count = 0;
    check(handle_, orvelapi_get_devices_count(handle_, &count), "counting the instruments");
    std::vector<instrument_entry> entries;
    for (uint16_t i = 0; i < count; ++i) {
        orvelapi_descriptor_t d{nullptr, nullptr};
        check(handle_, orvelapi_get_device_descriptor(handle_, static_cast<uint8_t>(i), &d),
              "reading an instrument's descriptor");
        // A null string in the descriptor becomes an empty one; the location starts empty and is
        // filled only when the location call succeeds, through a 64-byte buffer.
        entries.push_back({d.serial_number ? d.serial_number : "", d.description ? d.description : "", ""});
        std::free(d.serial_number);  // the descriptor's strings belong to the caller
        std::free(d.description);
        char location[64] = {};
        if (orvelapi_get_device_location(handle_, static_cast<uint8_t>(i), location, sizeof location) == OK)
            entries.back().location = location;
    }
    return entries;
}

std::string session::unopened_text() const {
    uint16_t count = 0;
    ihwapi_err_code_t reason = OK;
    char text[512] = {};
    // Empty when the call fails or reports no unopened devices; otherwise the library's text, held
    // in a 512-byte buffer.
    if (orvelapi_get_unopened_devices(handle_, &count, &reason, text, sizeof text) != OK || count == 0) return {};
    return text;
}

void session::open(const instrument_entry& entry) {
    std::string serial = entry.serial, description = entry.description;
    const orvelapi_descriptor_t d{serial.data(), description.data()};
    check(handle_, orvelapi_device_open(handle_, d), "opening instrument " + entry.serial);
    open_ = true;
    serial_ = entry.serial;
}

void check_with_text(void* handle, ihwapi_err_code_t code, const char* operation) { check(handle, code, operation); }

void check_background(void* handle, const char* operation) {
    // Reads the error last stored on the handle and throws it with the stored text, so a polling
    // loop sees a failure that none of its own calls returned.
    if (const auto code = orvelapi_get_last_error(handle); code != OK)
        throw api_failure(code, operation, stored_error_text(handle));
}

bool session::ready() const {
    bool r = false;
    // False both when the flag is clear and when it cannot be read.
    return orvelapi_get_ready_flag(handle_, &r) == OK && r;
}

bool session::wait_ready(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::unique_ptr<session> open_instrument(const std::optional<std::string>& serial) {
    // Listing needs a handle; any model lists every instrument of the family.
    auto probe = std::make_unique<session>(ORVEL_L);
    const auto entries = probe->list();
    // Devices that could not be opened are the likeliest reason an
    // instrument is not found: the message says so and what to do.
    if (entries.empty()) throw api_failure(DEVICE_NOT_FOUND, "finding an instrument", probe->unopened_text());
    const instrument_entry* chosen = &entries.front();
    if (serial) {
        chosen = nullptr;
        for (const auto& e : entries)
            if (e.serial == *serial) chosen = &e;
        if (!chosen) {
            std::string names;
            for (const auto& e : entries) names += (names.empty() ? "" : ", ") + e.serial;
            throw api_failure(DEVICE_NOT_FOUND, "finding instrument " + *serial + " (attached: " + names + ")",
                              probe->unopened_text());
        }
    }
    const auto model = model_of_serial(chosen->serial);
    if (!model) throw api_failure(INVALID_SERIAL, "recognising the model of instrument " + chosen->serial);
    const instrument_entry entry = *chosen;
    // The probe is reused when its model is the one needed; otherwise a session of that model is
    // made, and the probe, never opened, is freed when the function returns.
    std::unique_ptr<session> s = *model == probe->model() ? std::move(probe) : std::make_unique<session>(*model);
    s->open(entry);
    s->location_ = entry.location;
    s->attached_ = entries.size();
    return s;
}

}  // namespace orvel_cli
