// The ORVEL class: one API handle and a method per plainly named export.
// Calls that wait for USB release the GIL, so other Python threads run.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.h"
#include "handle.h"
#include "mapped_column.h"
#include "models.h"

namespace orvel_py {

namespace {

// Runs an exported call without the GIL.
template <typename Call>
ihwapi_err_code_t released(Call&& call) {
    // The release guard lives until the function returns, so call() runs with the GIL dropped.
    // call() must therefore touch no Python object. The GIL is taken back when the guard is
    // destroyed, before the caller passes the code to check.
    py::gil_scoped_release release;
    return call();
}

// Shared message prefix for every failure raised on the get_transitions path, whether by check,
// model_channel or binding_failure.
const char* const transitions_failed = "Failed to get transitions. Error code: ";

// The names of the codes the binding raises or finds in a library text.
const char* code_name(ihwapi_err_code_t code) {
    // Only these three codes get a name here; any other code is labelled "ERROR" in a text built
    // by binding_failure.
    switch (code) {
        case INVALID_ARGUMENT:
            return "INVALID_ARGUMENT";
        case BUSY:
            return "BUSY";
        case NO_DATA:
            return "NO_DATA";
        default:
            return "ERROR";
    }
}

// The channel as the library's byte for the per-call transition methods:
// values the byte cannot hold raise ValueError naming the model's channels;
// the others go to the library, which answers for them.
uint8_t channel_byte(const orvel_handle& o, int channel_index) {
    // Only the byte range is checked, not the model's channel count. A value from 0 to 255 that
    // the model lacks reaches the library unchanged. When the model is unknown, the message
    // reports [0, 255].
    if (channel_index < 0 || channel_index > 255) {
        const orvel_tools::model_row* model = orvel_tools::find_model(o.model());
        const unsigned count = model ? model->channels : 256;
        throw py::value_error("channel_index " + std::to_string(channel_index) + " out of range [0, " +
                              std::to_string(count - 1) + "]" + (model ? std::string(" of the ") + model->name : ""));
    }
    return uint8_t(channel_index);
}

// Copies the records before `stop` (and before an empty channel's marker)
// into the two columns; returns how many.
uint32_t split_block(const orvelapi_trs_t* block, uint32_t written, uint64_t stop, uint64_t* samples, uint8_t* levels) {
    // Stops at the first record at or past `stop`, or carrying the marker level 3, and returns how
    // many were copied. For example, 4 records at samples 10, 20, 30, 40 with stop 35 give 3. The
    // caller compares that result with `written` to decide whether to read more.
    uint32_t i = 0;
    for (; i < written; ++i) {
        const uint64_t sample = block[i].sample_index;
        const uint8_t level = block[i].value;
        if (sample >= stop || level == 3) break;
        samples[i] = sample;
        levels[i] = level;
    }
    return i;
}

// Polls until the capture has ended: returns when it ended with its data,
// raises when it failed, was aborted, or `timeout` seconds passed first. The
// GIL is released between polls; Ctrl-C raises KeyboardInterrupt at once
// (the capture goes on).
void wait_capture(void* h, std::optional<double> timeout) {
    using clock = std::chrono::steady_clock;
    // Elapsed time is measured on the steady clock, so changes to the wall clock neither shorten
    // nor stretch the timeout.
    const auto start = clock::now();
    for (;;) {
        bool ready = false, done = false;
        ihwapi_err_code_t last = OK;
        {
            // Both flag reads, the error read and the sleep run without the GIL. If check throws
            // here, the guard's destructor retakes the GIL as the exception leaves the block.
            py::gil_scoped_release release;
            check(h, orvelapi_get_ready_flag(h, &ready), "Failed to get ready flag. Error code: ");
            check(h, orvelapi_get_capture_done_flag(h, &done), "Failed to get capture done flag. Error code: ");
            last = orvelapi_get_last_error(h);
            // The 5 ms sleep happens only when not ready, so a finished capture is handled on the
            // very pass that sees it. While waiting, the loop polls about 200 times a second.
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Once ready, there are three outcomes: a stored failure raises with the library's text,
        // done returns, and neither raises NO_DATA.
        if (ready) {
            // The stored failure is the capture's: its text comes first.
            if (last != OK)
                throw call_failure(last, "Capture failed. Error code: " + std::to_string(int32_t(last)),
                                   last_error_text(h));
            if (done) return;
            const std::string what = "No capture to wait for: none runs, and none has ended with its data";
            throw call_failure(NO_DATA, what, "wait_capture: 1013 NO_DATA: " + what);
        }
        // This runs with the GIL held, since the release block has closed. Python signal handlers
        // run here; a pending KeyboardInterrupt is rethrown as the current Python error, and
        // nothing aborts the capture.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        const std::chrono::duration<double> waited = clock::now() - start;
        // The timeout is checked only after a full poll, so even a timeout of 0 or less polls once
        // before raising BUSY. A None timeout never raises here.
        if (timeout && waited.count() >= *timeout) {
            char seconds[32];
            // %g prints the timeout compactly: 2.5 gives "2.5" and 10 gives "10".
            std::snprintf(seconds, sizeof seconds, "%g", *timeout);
            const std::string what =
                std::string("Capture did not end within ") + seconds + " s; it goes on (request_abort ends it)";
            throw call_failure(BUSY, what, "wait_capture: 1007 BUSY: " + what);
        }
    }
}

}  // namespace

// The buffer starts empty, so the result is "" when nothing is written into it. Longer texts are
// limited to the 1024-byte buffer.
std::string last_error_text(void* h) {
    char text[1024] = "";
    orvelapi_get_last_error_text(h, text, sizeof text);
    return text;
}

// Returns at once on OK without calling the library; any other code always throws call_failure.
void check(void* h, ihwapi_err_code_t code, const char* text) {
    if (code == OK) return;
    // The library keeps, per calling thread, the text of the thread's last
    // failed call ("orvelapi_...: code NAME: what"); it is this call's when
    // it names this code (a call refused before it reached the handle keeps
    // none, and the text would be an older one).
    char own[1024] = "";
    orvelapi_get_call_error_text(h, own, sizeof own);
    std::string own_text = own;
    // The kept text is matched by the field after its first ": ". For code 12, "f: 12 NAME: what"
    // is kept, while "f: 120 NAME: what" or a text with no ": " is dropped, leaving the error's
    // text empty. The trailing space in code_field is what rejects 120.
    const std::size_t colon = own_text.find(": ");
    const std::string code_field = std::to_string(int32_t(code)) + " ";
    if (colon == std::string::npos || own_text.compare(colon + 2, code_field.size(), code_field) != 0) own_text.clear();
    // The message is the prefix followed by the decimal code, for example "Failed to get ready
    // flag. Error code: " followed by the number.
    throw call_failure(code, text + std::to_string(int32_t(code)), std::move(own_text));
}

// Builds an error for a failure the binding detects itself, with a text shaped like the library's.
// For example, INVALID_ARGUMENT on "get_transitions" gives "get_transitions: <number>
// INVALID_ARGUMENT: <what>".
call_failure binding_failure(ihwapi_err_code_t code, const char* message, const char* operation,
                             const std::string& what) {
    const std::string number = std::to_string(int32_t(code));
    return call_failure(code, message + number,
                        std::string(operation) + ": " + number + " " + code_name(code) + ": " + what);
}

// Unlike channel_byte, this checks against the model's own channel count and raises Error with
// INVALID_ARGUMENT rather than ValueError. An unknown model allows 0 to 255.
uint8_t model_channel(const orvel_handle& o, int channel_index, const char* message, const char* operation) {
    const orvel_tools::model_row* model = orvel_tools::find_model(o.model());
    const int count = model ? int(model->channels) : 256;
    if (channel_index >= 0 && channel_index < count) return uint8_t(channel_index);
    throw binding_failure(INVALID_ARGUMENT, message, operation,
                          "channel_index " + std::to_string(channel_index) + " out of range [0, " +
                              std::to_string(count - 1) + "]" + (model ? std::string(" of the ") + model->name : ""));
}

// The channel's transitions in the window, as sample indices and levels:
// first the level in force at `start` (the last record at or before it),
// then every record after `start` and before `end`, all cut to the samples
// every captured channel holds. Blocks are read into one reused buffer small
// enough to stay in the core's cache, and split into the two columns
// straight away. The columns are sized by the transitions read, never by the
// samples: they start at one block, double as they fill (by remapping, no
// copy) and end cut to the count. All of it runs without the GIL, taken back
// only to hand the columns to NumPy.
py::tuple transitions(const orvel_handle& o, int channel_index, uint64_t start, std::optional<uint64_t> end) {
    // The channel is validated before any library call or allocation.
    const uint8_t ch = model_channel(o, channel_index, transitions_failed, "get_transitions");
    void* h = o.get();
    constexpr uint32_t block_size = 4096;  // 48 KiB of records
    std::size_t count = 0;
    // These are optional so the columns can be built inside the GIL-free block and still be handed
    // to NumPy after it closes.
    std::optional<mapped_column> samples, levels;
    {
        py::gil_scoped_release release;
        uint64_t held = 0, post = 0;
        // Only the held total is used, to bound the window; the post-trigger count is read and
        // ignored.
        check(h, orvelapi_get_available_samples(h, &held, &post), transitions_failed);
        // For example, with held 1000, an end of None gives stop 1000, end 500 gives 500, and end
        // 5000 gives 1000.
        const uint64_t stop = std::min(end.value_or(std::numeric_limits<uint64_t>::max()), held);
        // Each column starts with room for one block: 8 bytes per sample index and 1 byte per
        // level.
        samples.emplace(block_size * sizeof(uint64_t));
        levels.emplace(block_size);
        // Positioned at `start`, the iterator steps back onto the last record
        // at or before it (the first record when `start` lies before it);
        // the blocks then go on after that record.
        check(h, orvelapi_trs_before(h, ch, start), transitions_failed);
        orvelapi_trs_t in_force{};
        check(h, orvelapi_trs_get_previous(h, ch, &in_force), transitions_failed);
        // Level 3 is the empty-channel marker. The throw happens inside the GIL-free block, and
        // both columns are destroyed as it unwinds.
        if (in_force.value == 3)
            throw binding_failure(NO_DATA, transitions_failed, "get_transitions",
                                  "channel " + std::to_string(channel_index) +
                                      " holds no samples: no capture has run, its group was not captured, or its "
                                      "data has not arrived yet");
        // If `start` lies before the channel's first record, the entry is placed at that record
        // instead. For example, start 0 with a first record at 5 gives (5, level), while start 100
        // with the record in force at 40 gives (100, level).
        const uint64_t first = std::max(start, uint64_t(in_force.sample_index));
        // When first >= stop, count stays 0, the loop below never runs, and two empty arrays are
        // returned; this covers a window beginning at or past the held samples.
        if (first < stop) {
            static_cast<uint64_t*>(samples->data())[0] = first;
            static_cast<uint8_t*>(levels->data())[0] = in_force.value;
            count = 1;
        }
        std::vector<orvelapi_trs_t> block(block_size);
        std::size_t capacity = block_size;
        // Blocks are read only when the entry at the start was stored.
        for (bool more = count == 1; more;) {
            // When the columns are full, both are doubled. capacity is then taken from the sizes
            // they actually reached (the smaller of the two), which may exceed the size requested.
            if (capacity == count) {
                samples->reserve(2 * capacity * sizeof(uint64_t));
                levels->reserve(2 * capacity);
                capacity = std::min(samples->size() / sizeof(uint64_t), levels->size());
            }
            // At most what the columns have room for: the entry at the start
            // takes one place of the first block's.
            const auto wanted = uint32_t(std::min<std::size_t>(block_size, capacity - count));
            uint32_t written = 0;
            check(h, orvelapi_trs_get_block(h, ch, block.data(), wanted, &written), transitions_failed);
            const uint32_t kept =
                split_block(block.data(), written, stop, static_cast<uint64_t*>(samples->data()) + count,
                            static_cast<uint8_t*>(levels->data()) + count);
            count += kept;
            // Reading ends when the library returns fewer records than asked (the channel is
            // exhausted) or when split_block stopped early (it reached `stop` or the marker). A
            // full block that is fully kept goes around again, doubling the columns when count
            // reaches capacity.
            more = written == wanted && kept == written;
        }
        // The columns are cut to the entries kept before their memory is handed over.
        samples->shrink_to(count * sizeof(uint64_t));
        levels->shrink_to(count);
    }
    // The GIL was retaken when the block closed, which NumPy array creation needs. With count 0
    // both arrays are empty.
    return py::make_tuple(samples->release_as_array<uint64_t>(count), levels->release_as_array<uint8_t>(count));
}

// Python source run at bind time to define Error, so its __str__ and attributes are plain Python.
constexpr const char* error_source = R"py(
class Error(RuntimeError):
    """A failed call or capture: a RuntimeError whose args[0] is the message
    ("Failed to launch capture. Error code: 1006"), with `code` (ErrorCode)
    and `text`, what failed in the form "operation: code NAME: what" (empty
    when nothing more is known). The text belongs to this error: for a call
    of the library it is the text the library kept for that very call (not an
    earlier failure of a capture or of another thread). str() gives the
    message followed by the text."""

    __module__ = "_orvel_py"
    code = None
    text = ""

    def __str__(self):
        message = super().__str__()
        return f"{message} ({self.text})" if self.text else message
)py";

void bind_errors(py::module_& m) {
    // A fresh namespace with builtins and __name__ set, so the exec'd class is built as if defined
    // in a module named _orvel_py.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "_orvel_py";
    py::exec(error_source, scope);
    // Kept for the life of the process: raised from any call.
    static PyObject* const error_class = py::object(scope["Error"]).release().ptr();
    m.attr("Error") = py::handle(error_class);
    // Only call_failure is translated. Any other exception escapes the try unmatched and
    // propagates out of the translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const call_failure& e) {
            // The Error instance is built with the message as args[0]; code is cast to ErrorCode
            // and text copied before it is set as the raised exception.
            py::object error = py::reinterpret_borrow<py::object>(error_class)(e.what());
            error.attr("code") = py::cast(e.code);
            error.attr("text") = e.text;
            PyErr_SetObject(error_class, error.ptr());
        }
    });
}

void bind_handle(py::module_& m) {
    // The constructor takes a Model; every method passes this handle's pointer to the library.
    py::class_<orvel_handle>(m, "ORVEL")
        .def(py::init<orvelapi_model_t>(), py::arg("model"))
        .def(
            "create_device_list",
            [](orvel_handle& o) {
                // Listing waits on USB, so it runs without the GIL; check then runs with the GIL
                // held again.
                check(o.get(), released([&] { return orvelapi_create_device_list(o.get()); }),
                      "Failed to create device list. Error code: ");
            },
            "Create or update the list of ORVEL devices on USB")
        .def(
            "free_device_list",
            [](orvel_handle& o) {
                check(o.get(), orvelapi_free_device_list(o.get()), "Failed to free device list. Error code: ");
            },
            "Free the memory used to store the device list")
        .def(
            "get_devices_count",
            [](orvel_handle& o) {
                uint16_t count = 0;
                check(o.get(), orvelapi_get_devices_count(o.get(), &count),
                      "Failed to get devices count. Error code: ");
                return int(count);
            },
            "Get the number of devices in the list")
        .def(
            "get_device_descriptor",
            [](orvel_handle& o, uint8_t device_number) {
                // Both pointers start null and null results become "". The strings are copied into
                // the returned descriptor before being freed with std::free, so this method owns
                // and releases what the call returns.
                orvelapi_descriptor_t d{nullptr, nullptr};
                check(o.get(), orvelapi_get_device_descriptor(o.get(), device_number, &d),
                      "Failed to get device descriptor. Error code: ");
                device_descriptor out{d.serial_number ? d.serial_number : "", d.description ? d.description : ""};
                std::free(d.serial_number);
                std::free(d.description);
                return out;
            },
            "Get the device descriptor for a device (0-based index)", py::arg("device_number"))
        .def(
            "get_device_location",
            [](orvel_handle& o, uint8_t device_number) {
                // The zero-filled 64-byte buffer yields "" when the library writes no location.
                char text[64] = {};
                check(o.get(), orvelapi_get_device_location(o.get(), device_number, text, sizeof text),
                      "Failed to get device location. Error code: ");
                return std::string(text);
            },
            "Where a listed device sits on USB: bus and ports from the root hub down, e.g. \"1-3.1\" "
            "(\"\" when USB did not say)",
            py::arg("device_number"))
        .def(
            "device_open",
            [](orvel_handle& o, const device_descriptor& descriptor) {
                // The pointers refer to the Python descriptor's own strings, which outlive the
                // call. const_cast only matches the struct's non-const fields.
                orvelapi_descriptor_t d{const_cast<char*>(descriptor.serial_number.c_str()),
                                        const_cast<char*>(descriptor.description.c_str())};
                check(o.get(), released([&] { return orvelapi_device_open(o.get(), d); }),
                      "Failed to open device. Error code: ");
            },
            "Open a device using its descriptor", py::arg("descriptor"))
        .def(
            "device_open_first",
            [](orvel_handle& o) {
                check(o.get(), released([&] { return orvelapi_device_open_first(o.get()); }),
                      "Failed to open first device. Error code: ");
            },
            "Open the first available device")
        .def(
            "device_close",
            [](orvel_handle& o) {
                check(o.get(), released([&] { return orvelapi_device_close(o.get()); }),
                      "Failed to close device. Error code: ");
            },
            "Close the currently open device")
        .def(
            "get_fpga_version_major",
            [](orvel_handle& o) {
                uint8_t v = 0;
                check(o.get(), orvelapi_get_fpga_version_major(o.get(), &v),
                      "Failed to get FPGA version major. Error code: ");
                return int(v);
            },
            "Get FPGA firmware major version")
        .def(
            "get_fpga_version_minor",
            [](orvel_handle& o) {
                uint8_t v = 0;
                check(o.get(), orvelapi_get_fpga_version_minor(o.get(), &v),
                      "Failed to get FPGA version minor. Error code: ");
                return int(v);
            },
            "Get FPGA firmware minor version")
        .def(
            "get_mcu_version_major",
            [](orvel_handle& o) {
                uint8_t v = 0;
                check(o.get(), orvelapi_get_mcu_version_major(o.get(), &v),
                      "Failed to get MCU version major. Error code: ");
                return int(v);
            },
            "Get MCU firmware major version")
        .def(
            "get_mcu_version_minor",
            [](orvel_handle& o) {
                uint8_t v = 0;
                check(o.get(), orvelapi_get_mcu_version_minor(o.get(), &v),
                      "Failed to get MCU version minor. Error code: ");
                return int(v);
            },
            "Get MCU firmware minor version")
        .def(
            "get_device_open_flag",
            [](orvel_handle& o) {
                bool v = false;
                check(o.get(), orvelapi_get_device_open_flag(o.get(), &v),
                      "Failed to get device open flag. Error code: ");
                return v;
            },
            "Check if device is currently open")
        .def(
            "request_abort",
            [](orvel_handle& o) {
                // The abort request runs with the GIL held, unlike opening, closing and listing.
                check(o.get(), orvelapi_request_abort(o.get()), "Failed to request abort. Error code: ");
            },
            "Request any pending operation to abort")
        .def(
            "launch_new_capture_simple_trigger",
            [](orvel_handle& o, orvelapi_trigger_description_t trigger, orvelapi_trigger_description_t trigger_b,
               orvelapi_settings_t settings) {
                // The trigger and settings structs are passed by value, and the launch runs with
                // the GIL held.
                check(o.get(), orvelapi_launch_new_capture_simple_trigger(o.get(), trigger, trigger_b, settings),
                      "Failed to launch capture. Error code: ");
            },
            "Launch a new capture with simple trigger configuration", py::arg("trigger"), py::arg("trigger_b"),
            py::arg("settings"))
        .def(
            "get_config_done_flag",
            [](orvel_handle& o) {
                bool v = false;
                check(o.get(), orvelapi_get_config_done_flag(o.get(), &v),
                      "Failed to get config done flag. Error code: ");
                return v;
            },
            "Check if device configuration is complete")
        .def(
            "get_triggered_flag",
            [](orvel_handle& o) {
                bool v = false;
                check(o.get(), orvelapi_get_triggered_flag(o.get(), &v), "Failed to get triggered flag. Error code: ");
                return v;
            },
            "Check if device has triggered")
        .def(
            "get_trigger_position",
            [](orvel_handle& o) {
                int64_t v = 0;
                check(o.get(), orvelapi_get_trigger_position(o.get(), &v),
                      "Failed to get trigger position. Error code: ");
                return v;
            },
            "Get trigger position in samples")
        .def(
            "get_available_samples",
            [](orvel_handle& o) {
                uint64_t total = 0, post = 0;
                check(o.get(), orvelapi_get_available_samples(o.get(), &total, &post),
                      "Failed to get available samples. Error code: ");
                return py::make_tuple(total, post);
            },
            "Get available samples (returns tuple: total_samples, post_trigger_samples)")
        .def(
            "trs_reset",
            [](orvel_handle& o, int channel_index) {
                // This and the other trs_* methods use channel_byte, so only the 0 to 255 range is
                // checked before the library sees the channel.
                check(o.get(), orvelapi_trs_reset(o.get(), channel_byte(o, channel_index)),
                      "Failed to reset transitions iterator. Error code: ");
            },
            "Reset the transitions iterator for a channel", py::arg("channel_index"))
        .def(
            "trs_before",
            [](orvel_handle& o, int channel_index, uint64_t target_sample) {
                check(o.get(), orvelapi_trs_before(o.get(), channel_byte(o, channel_index), target_sample),
                      "Failed to position transitions iterator. Error code: ");
            },
            "Position the transitions iterator before a target sample", py::arg("channel_index"),
            py::arg("target_sample"))
        .def(
            "trs_get_next",
            [](orvel_handle& o, int channel_index) {
                orvelapi_trs_t t{};
                check(o.get(), orvelapi_trs_get_next(o.get(), channel_byte(o, channel_index), &t),
                      "Failed to get next transition. Error code: ");
                return t;
            },
            "Get the next transition for a channel", py::arg("channel_index"))
        .def(
            "trs_get_previous",
            [](orvel_handle& o, int channel_index) {
                orvelapi_trs_t t{};
                check(o.get(), orvelapi_trs_get_previous(o.get(), channel_byte(o, channel_index), &t),
                      "Failed to get previous transition. Error code: ");
                return t;
            },
            "Get the previous transition for a channel", py::arg("channel_index"))
        .def(
            "trs_is_not_last",
            [](orvel_handle& o, int channel_index) {
                bool v = false;
                check(o.get(), orvelapi_trs_is_not_last(o.get(), channel_byte(o, channel_index), &v),
                      "Failed to check if transition is last. Error code: ");
                return v;
            },
            "Check if current transition is not the last one", py::arg("channel_index"))
        .def(
            "get_capture_done_flag",
            [](orvel_handle& o) {
                bool v = false;
                check(o.get(), orvelapi_get_capture_done_flag(o.get(), &v),
                      "Failed to get capture done flag. Error code: ");
                return v;
            },
            "Check if capture is complete and all data retrieved")
        .def(
            "get_ready_flag",
            [](orvel_handle& o) {
                bool v = false;
                check(o.get(), orvelapi_get_ready_flag(o.get(), &v), "Failed to get ready flag. Error code: ");
                return v;
            },
            "Check if device is ready (no operation in progress)")
        .def(
            "get_last_error", [](orvel_handle& o) { return orvelapi_get_last_error(o.get()); },
            "Get the last error code from internal threads")
        .def(
            "get_last_error_text",
            [](orvel_handle& o) {
                // This reads the same buffer as last_error_text, returned directly without
                // raising.
                char text[1024] = "";
                orvelapi_get_last_error_text(o.get(), text, sizeof text);
                return std::string(text);
            },
            "Get the text of the last error: its code, name and what failed")
        .def(
            "wait_capture", [](orvel_handle& o, std::optional<double> timeout) { wait_capture(o.get(), timeout); },
            "Wait until the capture ends, without holding the GIL. Raises Error (with code and text) when it "
            "failed or was aborted, or with code BUSY when it has not ended within timeout seconds (None: no "
            "limit; the capture then goes on)",
            py::arg("timeout") = py::none())
        .def(
            "get_transitions",
            [](orvel_handle& o, int channel_index, uint64_t start, std::optional<uint64_t> end) {
                // Windows default to starting at sample 0 and running to the end of the held
                // samples.
                return transitions(o, channel_index, start, end);
            },
            "Get a channel's transitions in the window [start_sample, end_sample) as two NumPy arrays (sample "
            "indices as uint64, levels as uint8). The first entry is the level in force at start_sample, at "
            "start_sample (a steady channel gives that one entry); every change after it and before end_sample "
            "follows (to the end when None). The window is cut to the samples every captured channel holds "
            "(get_available_samples()[0]): a window that begins at or past them gives two empty arrays, one "
            "that ends past them gives what is held. Raises Error with NO_DATA for a channel that holds no "
            "samples (before any capture, or its group was not captured), and with INVALID_ARGUMENT for a "
            "channel_index the instrument's model does not have",
            py::arg("channel_index"), py::arg("start_sample") = 0, py::arg("end_sample") = py::none());
}

}  // namespace orvel_py
