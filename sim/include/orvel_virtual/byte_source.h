#pragma once
// The bytes a USB3 bridge streams to the host. The instrument produces them
// as the host reads: time in the virtual instrument is virtual.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace orvel_virtual {

class byte_source {
public:
    virtual ~byte_source() = default;
    // Fills the start of `out` with the next stream bytes and returns how many
    // it wrote (at most out.size()). Returning 0 means "nothing right now": the
    // bridge asks again after a short pause (or at once after bridge::wake)
    // until the host's read times out. Called on the host's reading thread,
    // one call at a time per bridge, concurrently with endpoint handlers and
    // the test thread: a source shares state with them under its own lock.
    // Must not block for long.
    virtual size_t read(std::span<uint8_t> out) = 0;
};

using source_fn = std::function<size_t(std::span<uint8_t>)>;

// A source calling `fn`.
std::shared_ptr<byte_source> make_source(source_fn fn);
// A finite source: `data` once, then nothing.
std::shared_ptr<byte_source> bytes_source(std::vector<uint8_t> data);
// An endless source: bytes start, start+1, ... (mod 256).
std::shared_ptr<byte_source> counter_source(uint8_t start = 0);

}  // namespace orvel_virtual
