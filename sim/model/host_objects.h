#pragma once
// The objects the host holds through the stand-ins: libusb's opaque device,
// device-handle and context types, and the D3XX handle. Their layout is ours;
// the host only ever sees pointers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

namespace orvel_virtual {
class instrument;
namespace detail {
struct bridge_state;
}
}  // namespace orvel_virtual

// One enumerated connection of an instrument, reference counted as libusb's.
struct libusb_device {
    std::atomic<int> refs{1};
    std::shared_ptr<orvel_virtual::instrument> inst;
    uint64_t generation = 0;
    uint8_t bus = 1;
    uint8_t address = 1;
};

// One open handle. `dead` and `claimed` are guarded by the instrument's mutex.
struct libusb_device_handle {
    libusb_device* dev = nullptr;
    std::shared_ptr<orvel_virtual::instrument> inst;
    uint64_t generation = 0;
    int dead = 0;  // non-zero: the connection is gone; every call fails with this libusb code
    std::set<int> claimed;
    bool auto_detach = false;
};

struct libusb_context {
    int refs = 1;
};

namespace orvel_virtual::detail {

// An open bridge handle (FT_HANDLE). Only the bench's registry and the
// bridge's own bookkeeping know whether it is still usable; the bridge uses
// its address as a key and never reads through it.
struct d3xx_handle {
    std::shared_ptr<instrument> inst;
    bridge_state* bridge = nullptr;
};

}  // namespace orvel_virtual::detail
