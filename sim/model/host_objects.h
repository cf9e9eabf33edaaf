#pragma once
// The objects the host holds through the stand-ins: libusb's opaque device,
// device-handle and context types, and the D3XX handle. Their layout is ours;
// the host only ever sees pointers.
//
// A handle the host closes is not freed at once: the bench keeps it retired
// for a while, so that a call still running on it, or a late call with it,
// is recognised and recorded as host misuse and never reads freed memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvel_virtual {
class instrument;
namespace detail {
struct bridge_state;
}
}  // namespace orvel_virtual

namespace orvel_virtual::detail {

// The calls running on one host handle. Guarded by the bench's `objects_m`.
struct handle_calls {
    std::vector<const char*> running;  // names of the entry points in flight, one per call
    bool closed = false;               // the host closed the handle
};

}  // namespace orvel_virtual::detail

// One enumerated connection of an instrument, reference counted as libusb's.
struct libusb_device {
    std::atomic<int> refs{1};
    std::shared_ptr<orvel_virtual::instrument> inst;
    uint64_t generation = 0;
    uint8_t bus = 1;
    uint8_t address = 1;
    uint8_t root_port = 1;  // of the instrument's hub; the device sits behind it (model/topology.h)
};

// One open handle. `dead` and `claimed` are guarded by the instrument's mutex;
// `inst` and `calls` by the bench's `objects_m` once the handle is registered
// there. `dev`, `generation` and `label` are set before and never change
// (`dev` is unreferenced when the host closes the handle).
struct libusb_device_handle {
    libusb_device* dev = nullptr;
    std::shared_ptr<orvel_virtual::instrument> inst;
    uint64_t generation = 0;
    int dead = 0;  // non-zero: the connection is gone; every call fails with this libusb code
    std::set<int> claimed;
    bool auto_detach = false;
    std::string label;  // "instrument 7391603000001", for the misuse record
    orvel_virtual::detail::handle_calls calls;
};

struct libusb_context {
    int refs = 1;
};

namespace orvel_virtual::detail {

// An open bridge handle (FT_HANDLE). Only the bench's registry and the
// bridge's own bookkeeping know whether it is still usable; the bridge uses
// its address as a key and never reads through it. `inst` and `calls` are
// guarded by the bench's `objects_m`; `bridge` and `label` never change.
struct d3xx_handle {
    std::shared_ptr<instrument> inst;
    bridge_state* bridge = nullptr;
    std::string label;  // "bridge 739160900002 of 7391602000003"
    handle_calls calls;
};

}  // namespace orvel_virtual::detail
