// The libusb-1.0 stand-in: the library's synchronous API, with its types,
// signatures and error values, served by the virtual instruments of the
// bench. Programs linked against it (or run with it preloaded) see the
// bench's instruments as USB devices.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "model/bench_state.h"
#include "model/instrument_state.h"
#include "model/topology.h"
#include "usb/descriptors.h"

using orvel_virtual::bench;
using orvel_virtual::instrument;
using orvel_virtual::detail::instrument_state;

namespace {

// The one bench returned by bench::get(); every entry point below reaches the bench's state
// through here.
orvel_virtual::detail::bench_state& state() { return bench::get().state(); }

// One libusb call on a host handle: the instrument behind it, kept alive
// and registered as running for the call (see bench_state::begin_call).
// False when the handle is not an open one of ours.
class handle_call {
public:
    // Members initialise in declaration order, so h_ and name_ are already set when begin_call
    // runs in inst_'s initialiser.
    handle_call(libusb_device_handle* h, const char* name) : h_(h), name_(name), inst_(state().begin_call(h, name)) {}
    // A call that was never registered (null inst_) is never ended.
    ~handle_call() {
        if (inst_) state().end_call(h_, name_);
    }
    handle_call(const handle_call&) = delete;
    handle_call& operator=(const handle_call&) = delete;

    explicit operator bool() const { return inst_ != nullptr; }
    instrument_state& st() const { return inst_->state(); }
    const std::shared_ptr<instrument>& inst() const { return inst_; }
    // The call's result, unless the host closed the handle while it ran: a
    // call whose handle went away under it fails as on a vanished device.
    int result(int rc) {
        // Ends the call now, before the return value is built. Resetting inst_ keeps the
        // destructor from ending the same call a second time.
        const bool closed = state().end_call(h_, name_);
        inst_.reset();
        return closed ? LIBUSB_ERROR_NO_DEVICE : rc;
    }

private:
    libusb_device_handle* h_;
    const char* name_;
    std::shared_ptr<instrument> inst_;
};

// A bulk OUT transfer, cut short by max_out_chunk: the device takes the
// first bytes and NAKs the rest until the time-out.
int bulk_out(instrument_state& st, libusb_device_handle* h, const uint8_t* data, int length, int* transferred,
             unsigned timeout_ms) {
    using clock = std::chrono::steady_clock;
    // One deadline covers both parts: the bytes st.bulk_out accepts and the NAK wait that follows.
    // A zero timeout waits without limit.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    uint32_t chunk;
    {
        std::lock_guard lock(st.m);
        // The fault limit is read once under the lock, so a change made during this transfer only
        // affects the next one.
        chunk = st.faults.max_out_chunk;
    }
    // With no limit, nothing to send, or a transfer within the limit, the transfer goes through
    // unchanged. E.g. with a limit of 64, a 64-byte write passes whole, while a 100-byte write
    // sends 64 and then stalls.
    if (chunk == 0 || length <= 0 || uint32_t(length) <= chunk)
        return st.bulk_out(h, data, length, transferred, timeout_ms);
    // Only the first chunk bytes are offered. An error code returns as it is; otherwise the count
    // st.bulk_out wrote to *transferred stays for the host to read after the time-out.
    if (int rc = st.bulk_out(h, data, int(chunk), transferred, timeout_ms)) return rc;
    std::unique_lock lock(st.m);
    // The remaining bytes are never taken. The loop ends only when the handle becomes unusable
    // (wakes come through cv, e.g. from libusb_close) or the deadline passes.
    for (;;) {
        if (int e = st.handle_error(h)) {
            ++st.counters.transfer_errors;
            return e;
        }
        if (timeout_ms != 0 && clock::now() >= deadline) break;
        // A zero timeout waits for any notification on cv; an unrelated or spurious wake just
        // checks the handle again.
        if (timeout_ms == 0)
            st.cv.wait(lock);
        else
            st.cv.wait_until(lock, deadline);
    }
    // A write cut short by the time-out counts both as an OUT time-out and as a short OUT.
    ++st.counters.out_timeouts;
    ++st.counters.short_out;
    return LIBUSB_ERROR_TIMEOUT;
}

// Claims the bulk interface for a transfer when the host did not: the kernel
// does the same on Linux. Caller holds the instrument's mutex.
int ensure_claimed(instrument_state& st, libusb_device_handle* h, int interface) {
    // Already claimed by this handle: nothing to do and no log line.
    if (h->claimed.count(interface)) return 0;
    // Another open handle holding the interface makes the implicit claim fail with BUSY, as an
    // explicit claim would. Handles of an ended connection do not count.
    for (libusb_device_handle* other : st.handles)
        if (other != h && st.connection_open(other) && other->claimed.count(interface)) return LIBUSB_ERROR_BUSY;
    // Recorded like an explicit claim, so libusb_close later counts it among the releases.
    h->claimed.insert(interface);
    ++st.counters.claims;
    st.log_line("transfer on interface " + std::to_string(interface) + " without claiming it first");
    return 0;
}

}  // namespace

extern "C" {

// A null ctx is libusb's default context; the bench's context count rises either way.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    auto& s = state();
    if (ctx) *ctx = new libusb_context;
    ++s.contexts;
    return LIBUSB_SUCCESS;
}

// Lowers contexts without ever going below zero, so an unmatched exit leaves it at 0.
// compare_exchange_weak reloads n whenever it fails.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    auto& s = state();
    size_t n = s.contexts.load();
    while (n > 0 && !s.contexts.compare_exchange_weak(n, n - 1)) {
    }
    delete ctx;
}

// Logging, options and locale are accepted and ignored.
void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

// Fields in order: major, minor, micro, nano, rc, describe.
const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v{1, 0, 26, 0, "", "orvel virtual instrument"};
    return &v;
}

// Only LIBUSB_CAP_HAS_CAPABILITY is reported, so every other capability query returns 0.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) { return capability == LIBUSB_CAP_HAS_CAPABILITY; }

// Codes not listed get "**UNKNOWN**" rather than null, so the result can always be printed.
const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

// LIBUSB_ERROR_OTHER and any unknown code share the default text.
const char* LIBUSB_CALL libusb_strerror(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return "Success";
        case LIBUSB_ERROR_IO:
            return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS:
            return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE:
            return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND:
            return "Entity not found";
        case LIBUSB_ERROR_BUSY:
            return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT:
            return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW:
            return "Overflow";
        case LIBUSB_ERROR_PIPE:
            return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED:
            return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM:
            return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "Operation not supported or unimplemented on this platform";
        default:
            return "Other error";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    if (!list) return LIBUSB_ERROR_INVALID_PARAM;
    auto& s = state();
    std::vector<orvel_virtual::instrument_ptr> attached;
    {
        kor::lock_guard lock(s.m);
        // An injected enumeration fault makes this many list calls in a row fail with the stored
        // code, before any device is built. No list is returned then.
        if (s.enumeration_error_count > 0) {
            --s.enumeration_error_count;
            return s.enumeration_error;
        }
        // The instruments are copied, so the bench mutex is released before any instrument mutex
        // is taken.
        attached = s.instruments;
    }
    std::vector<libusb_device*> found;
    for (auto& inst : attached) {
        auto& st = inst->state();
        std::lock_guard lock(st.m);
        // Detached or unplugged instruments are left out. Only the command link of each listed
        // instrument appears.
        if (!st.attached || !st.plugged) continue;
        // Each device is new and records the connection generation of this moment. libusb_open
        // refuses it once a replug has moved the generation on.
        auto* dev = new libusb_device;
        dev->inst = inst;
        dev->generation = st.generation;
        dev->bus = orvel_virtual::detail::usb2_bus;
        dev->address = st.usb_address;
        {
            std::lock_guard desc_lock(st.desc_m);
            dev->root_port = st.desc.root_port;
        }
        found.push_back(dev);
    }
    // The array ends with a null entry, which libusb_free_device_list and callers walk to.
    auto** out = new libusb_device*[found.size() + 1];
    std::copy(found.begin(), found.end(), out);
    out[found.size()] = nullptr;
    *list = out;
    // device_lists and devices count the outstanding lists and devices; the free and unref
    // functions lower them again.
    ++s.device_lists;
    s.devices += found.size();
    return ssize_t(found.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    // With unref_devices each device loses one reference; without it the devices outlive the
    // array.
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
    delete[] list;
    auto& s = state();
    // The same decrement as in libusb_exit, which never goes below zero.
    size_t n = s.device_lists.load();
    while (n > 0 && !s.device_lists.compare_exchange_weak(n, n - 1)) {
    }
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    if (dev) ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    // The last reference deletes the device and lowers the bench's count of live devices.
    if (!dev || --dev->refs != 0) return;
    delete dev;
    --state().devices;
}

// A null device reads as bus 0 and address 0.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return dev ? dev->bus : 0; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return dev ? dev->address : 0; }
// The command link sits at port 1 of its instrument's hub, which sits on a
// root port: the chain from the root down is [root port, 1].
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
    return dev ? orvel_virtual::detail::command_link_hub_port : 0;
}

// Always two levels. E.g. root port 3 gives {3, 1} and returns 2, while a one-entry buffer gets
// OVERFLOW.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    if (!dev || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (port_numbers_len < 2) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->root_port;
    port_numbers[1] = orvel_virtual::detail::command_link_hub_port;
    return 2;
}

// The hubs are not listed: a device has no parent the host could walk to.
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }
// Every device reports high speed, in line with the bcdUSB 0x0200 of its descriptor.
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }

// Only the two bulk endpoints have a packet size, 512 bytes each; any other endpoint is NOT_FOUND.
int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
    if (!dev) return LIBUSB_ERROR_INVALID_PARAM;
    return endpoint == orvel_virtual::bulk_ep_in || endpoint == orvel_virtual::bulk_ep_out
               ? int(orvel_virtual::detail::bulk_max_packet)
               : LIBUSB_ERROR_NOT_FOUND;
}

// Built from the instrument's description as it stands at the time of the call.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    *desc = orvel_virtual::detail::device_descriptor(dev->inst->desc());
    return LIBUSB_SUCCESS;
}

// The only configuration has index 0 and value 1; the lookups by index and by value both lead to
// it.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = orvel_virtual::detail::new_config_descriptor();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      struct libusb_config_descriptor** config) {
    if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    orvel_virtual::detail::free_config_descriptor(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    auto& s = state();
    bool exclusive;
    {
        kor::lock_guard lock(s.m);
        exclusive = s.exclusive_open;
    }
    auto& st = dev->inst->state();
    auto* h = new libusb_device_handle;
    {
        std::lock_guard lock(st.m);
        int error = 0;
        // Checked in order. A detached, unplugged or replugged device gives NO_DEVICE; then an
        // injected open fault applies; then, in exclusive mode, another open handle on the current
        // connection gives ACCESS.
        if (!st.attached || !st.plugged || dev->generation != st.generation)
            error = LIBUSB_ERROR_NO_DEVICE;
        else if (st.faults.open_error)
            error = st.faults.open_error;
        else if (exclusive && std::any_of(st.handles.begin(), st.handles.end(),
                                          [&](libusb_device_handle* o) { return st.connection_open(o); }))
            error = LIBUSB_ERROR_ACCESS;
        if (error) {
            delete h;
            return error;
        }
        // The handle holds its own device reference, dropped in libusb_close, so the device
        // survives libusb_free_device_list(list, 1).
        h->dev = libusb_ref_device(dev);
        h->inst = dev->inst;
        h->generation = st.generation;
        h->label = "instrument " + dev->inst->serial();
        st.handles.insert(h);
        ++st.counters.opens;
    }
    {
        kor::lock_guard lock(s.objects_m);
        // Also entered in the bench's set of open USB handles, under its objects mutex.
        s.usb_handles.open.insert(h);
    }
    *handle = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    // The handle stays retired in the bench (see host_objects.h).
    const auto closed = state().close_handle(h, "libusb_close");
    // When close_handle yields no instrument, nothing else is touched.
    if (!closed.inst) return;
    auto& st = closed.inst->state();
    {
        std::lock_guard lock(st.m);
        // Every interface still claimed counts as released.
        st.counters.releases += h->claimed.size();
        st.handles.erase(h);
        ++st.counters.closes;
        st.cv.notify_all();  // a transfer still waiting on this handle ends
    }
    // The reference taken in libusb_open is dropped after the instrument mutex is released.
    libusb_unref_device(closed.dev);
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
    handle_call call(h, "libusb_get_device");
    return call ? h->dev : nullptr;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                                  uint16_t product_id) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
    libusb_device_handle* h = nullptr;
    // Only the first device with matching ids is tried. If that open fails, the result is null
    // even when another match follows.
    for (libusb_device** d = list; *d; ++d) {
        const auto& desc = (*d)->inst->desc();
        if (desc.vid == vendor_id && desc.pid == product_id) {
            if (libusb_open(*d, &h) != LIBUSB_SUCCESS) h = nullptr;
            break;
        }
    }
    // Unreferencing every device here is fine for the opened one, which holds its own reference
    // from libusb_open.
    libusb_free_device_list(list, 1);
    return h;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    handle_call call(h, "libusb_get_configuration");
    if (!call || !config) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(call.st().m);
    if (int e = call.st().handle_error(h)) return e;
    *config = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
    handle_call call(h, "libusb_set_configuration");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(call.st().m);
    if (int e = call.st().handle_error(h)) return e;
    // -1 is accepted as well as 1; nothing changes either way.
    return configuration == 1 || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface_number) {
    handle_call call(h, "libusb_claim_interface");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    std::lock_guard lock(st.m);
    if (int e = st.handle_error(h)) return e;
    if (interface_number < 0 || interface_number >= orvel_virtual::detail::interface_count)
        return LIBUSB_ERROR_NOT_FOUND;
    // A repeat claim by the same handle succeeds without being counted again.
    if (h->claimed.count(interface_number)) return LIBUSB_SUCCESS;
    // Only interface 1 can have a kernel driver. With auto-detach set, the claim detaches it and
    // counts the detach; without auto-detach it gives BUSY.
    if (interface_number == 1 && st.kernel_driver) {
        if (!h->auto_detach) return LIBUSB_ERROR_BUSY;
        st.kernel_driver = false;
        ++st.counters.kernel_detaches;
    }
    // Another open handle of the current connection that holds the interface gives BUSY; handles
    // of an ended connection do not block.
    for (libusb_device_handle* other : st.handles)
        if (other != h && st.connection_open(other) && other->claimed.count(interface_number)) return LIBUSB_ERROR_BUSY;
    h->claimed.insert(interface_number);
    ++st.counters.claims;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int interface_number) {
    handle_call call(h, "libusb_release_interface");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    std::lock_guard lock(st.m);
    // A release still works on a dead handle: the interface is dropped and counted, and the
    // handle's error is then returned.
    if (!h->claimed.erase(interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    ++st.counters.releases;
    return st.handle_error(h);
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number, int alternate) {
    handle_call call(h, "libusb_set_interface_alt_setting");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(call.st().m);
    if (int e = call.st().handle_error(h)) return e;
    // Only alternate setting 0 exists, and only on an interface this handle has claimed.
    if (!h->claimed.count(interface_number)) return LIBUSB_ERROR_NOT_FOUND;
    return alternate == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char) {
    handle_call call(h, "libusb_clear_halt");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(call.st().m);
    // No endpoint ever halts here, so this only reports a dead handle.
    return call.st().handle_error(h);
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
    handle_call call(h, "libusb_reset_device");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    {
        std::lock_guard lock(st.m);
        // A handle failing with IO reports NOT_FOUND instead; any other error passes through.
        if (int e = st.handle_error(h)) return e == LIBUSB_ERROR_IO ? LIBUSB_ERROR_NOT_FOUND : e;
        ++st.counters.resets;
        // A reset drops the IN data not yet read and any partial frame in the decoder. The
        // connection and its generation stay the same.
        st.in.clear();
        st.in_bytes = 0;
        st.decoder.reset();
    }
    st.log_line("USB reset");
    // Through result(), a close during the reset turns success into NO_DEVICE.
    return call.result(LIBUSB_SUCCESS);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
    handle_call call(h, "libusb_kernel_driver_active");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    std::lock_guard lock(st.m);
    if (int e = st.handle_error(h)) return e;
    if (interface_number < 0 || interface_number >= orvel_virtual::detail::interface_count)
        return LIBUSB_ERROR_NOT_FOUND;
    // Only interface 1 can have a kernel driver; 1 means a driver is attached.
    return interface_number == 1 && st.kernel_driver ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
    handle_call call(h, "libusb_detach_kernel_driver");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    std::lock_guard lock(st.m);
    if (int e = st.handle_error(h)) return e;
    // Any other interface, or interface 1 with no driver attached, gives NOT_FOUND.
    if (interface_number != 1 || !st.kernel_driver) return LIBUSB_ERROR_NOT_FOUND;
    st.kernel_driver = false;
    ++st.counters.kernel_detaches;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int interface_number) {
    handle_call call(h, "libusb_attach_kernel_driver");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    auto& st = call.st();
    std::lock_guard lock(st.m);
    if (int e = st.handle_error(h)) return e;
    if (interface_number != 1) return LIBUSB_ERROR_NOT_FOUND;
    // The driver cannot be reattached while this handle has the interface claimed.
    if (h->claimed.count(interface_number)) return LIBUSB_ERROR_BUSY;
    st.kernel_driver = true;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
    handle_call call(h, "libusb_set_auto_detach_kernel_driver");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(call.st().m);
    // Kept per handle; libusb_claim_interface reads it when interface 1 still has its kernel
    // driver.
    h->auto_detach = enable != 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
    // Starts at 0, so every early return reports no bytes moved.
    if (transferred) *transferred = 0;
    const bool out = endpoint == orvel_virtual::bulk_ep_out;
    const bool in = endpoint == orvel_virtual::bulk_ep_in;
    handle_call call(h, out  ? "libusb_bulk_transfer (OUT 0x04)"
                        : in ? "libusb_bulk_transfer (IN 0x84)"
                             : "libusb_bulk_transfer");
    if (!call) return LIBUSB_ERROR_INVALID_PARAM;
    // Any endpoint other than the two bulk ones is NOT_FOUND.
    if (!out && !in) return LIBUSB_ERROR_NOT_FOUND;
    auto& st = call.st();
    {
        std::lock_guard lock(st.m);
        // A dead handle skips the implicit claim and goes on to the transfer with the error left
        // for it to report.
        if (st.handle_error(h) == 0)
            if (int e = ensure_claimed(st, h, orvel_virtual::bulk_interface)) return e;
    }
    // OUT goes through the chunking bulk_out above, IN goes straight to the instrument. Both pass
    // through result(), so a close during the transfer reads as NO_DEVICE.
    if (out) return call.result(bulk_out(st, h, data, length, transferred, timeout));
    return call.result(st.bulk_in(h, data, length, transferred, timeout));
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char, unsigned char*, int, int* transferred,
                                          unsigned int) {
    // No interrupt endpoint exists, so a valid handle gets NOT_FOUND.
    if (transferred) *transferred = 0;
    handle_call call(h, "libusb_interrupt_transfer");
    return call ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_INVALID_PARAM;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t request, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int) {
    handle_call call(h, "libusb_control_transfer");
    // A non-zero length needs a buffer; a zero length may come without one.
    if (!call || (length && !data)) return LIBUSB_ERROR_INVALID_PARAM;
    {
        std::lock_guard lock(call.st().m);
        if (int e = call.st().handle_error(h)) return e;
    }
    // Standard requests only: GET_DESCRIPTOR, GET_STATUS; anything else stalls.
    if (request_type == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        // wValue carries the descriptor type in its high byte and the index in its low byte, and
        // wIndex the language. E.g. value 0x0302 with index 0x0409 asks for the product string in
        // US English.
        std::vector<uint8_t> d = orvel_virtual::detail::raw_descriptor(call.inst()->desc(), uint8_t(value >> 8),
                                                                       uint8_t(value & 0xFF), index);
        if (d.empty()) return LIBUSB_ERROR_PIPE;
        // The reply is cut to the host's length. E.g. asking for 8 bytes of the 18-byte device
        // descriptor returns 8.
        const size_t n = std::min<size_t>(d.size(), length);
        std::memcpy(data, d.data(), n);
        return call.result(int(n));
    }
    if (request_type == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_STATUS && length >= 2) {
        // Always zero: neither self-powered nor remote wake-up, whatever the recipient.
        data[0] = data[1] = 0;
        return call.result(2);
    }
    return LIBUSB_ERROR_PIPE;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index, unsigned char* data,
                                                   int length) {
    handle_call call(h, "libusb_get_string_descriptor_ascii");
    // Index 0 is the language list rather than text, so it is refused.
    if (!call || !data || length <= 0 || desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    {
        std::lock_guard lock(call.st().m);
        if (int e = call.st().handle_error(h)) return e;
    }
    const std::vector<uint8_t> d = orvel_virtual::detail::raw_descriptor(call.inst()->desc(), LIBUSB_DT_STRING,
                                                                         desc_index, orvel_virtual::detail::lang_en_us);
    // An unknown index yields an empty descriptor, which stalls.
    if (d.size() < 2) return LIBUSB_ERROR_PIPE;
    // UTF-16LE to ASCII as libusb does: anything outside ASCII becomes '?'.
    int out = 0;
    // Starts after the 2-byte header and leaves room for the terminating zero. E.g. "Product" with
    // length 4 yields "Pro" and returns 3, and length 1 yields "" and returns 0.
    for (size_t i = 2; i + 1 < d.size() && out < length - 1; i += 2)
        data[out++] = (d[i] & 0x80) || d[i + 1] ? '?' : d[i];
    data[out] = 0;
    return call.result(out);
}

// The asynchronous API is not served: transfers cannot be submitted.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    // A zero-filled block with room for iso_packets packet descriptors after the transfer,
    // released with std::free in libusb_free_transfer.
    if (iso_packets < 0) return nullptr;
    const size_t size = sizeof(libusb_transfer) + size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (!transfer) return;
    // The data buffer is freed only when the caller set LIBUSB_TRANSFER_FREE_BUFFER.
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

// Submitting always fails, so there is never a transfer to cancel.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer*) { return LIBUSB_ERROR_NOT_FOUND; }

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int*) {
    // Nothing asynchronous ever completes: wait as asked (bounded), do not spin.
    long long ms = tv ? (long long)tv->tv_sec * 1000 + tv->tv_usec / 1000 : 60000;
    // E.g. a tv of 2.5 s sleeps 100 ms, a null tv (60000 ms) also sleeps 100 ms, and a zero tv
    // returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<long long>(ms, 0, 100)));
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    // 100 ms, the most the clamp above lets any wait last.
    timeval tv{0, 100000};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    timeval tv{0, 100000};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                                 void*, libusb_hotplug_callback_handle*) {
    // Hotplug is refused, in line with the capability query above.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// Nothing is ever registered, so there is nothing to remove.
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}

}  // extern "C"
