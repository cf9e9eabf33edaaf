#pragma once
// One USB3 FIFO bridge of an instrument (one per channel group), as the test
// and the instrument's firmware see it. The host reaches it through the D3XX
// stand-in (libftd3xx.so).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel_virtual/byte_source.h"
#include "orvel_virtual/counters.h"
#include "orvel_virtual/faults.h"

namespace orvel_virtual {

namespace detail {
struct bridge_state;
}

struct gpio_state {
    uint32_t enable = 0;     // pins enabled (bit 0, bit 1)
    uint32_t direction = 0;  // 1: output
    uint32_t output = 0;     // levels written
    uint32_t pull = 0;       // pull setting, two bits per pin
    uint32_t input = 0;      // levels the outside world drives (set_gpio_inputs)
};

class bridge {
public:
    ~bridge();
    bridge(const bridge&) = delete;
    bridge& operator=(const bridge&) = delete;

    size_t group() const;
    const std::string& serial() const;
    const std::string& description() const;

    // Stream served on the IN pipe (0x82). None: reads deliver nothing and
    // time out. Replacing the source takes effect at the next source call.
    // A read returns what the source gave once it pauses (returns 0) inside
    // a USB packet (bridge_packet_size bytes), as a short packet ends the
    // transfer; a pause on a packet boundary waits for more until the
    // read's time-out.
    void set_source(std::shared_ptr<byte_source> source);
    void set_source(source_fn fn);
    std::shared_ptr<byte_source> source() const;
    // Wakes a read waiting for its source, which is asked again at once.
    void wake();

    // The bytes of every write that the OUT pipe (0x02) takes are recorded
    // and, when a sink is set, handed to it on the host's writing thread
    // (only the bytes taken when a fault cuts the write short).
    void set_write_sink(std::function<void(std::span<const uint8_t>)> sink);
    std::vector<std::vector<uint8_t>> writes() const;
    void clear_writes();

    void set_faults(const bridge_faults& f);
    bridge_faults faults() const;
    bridge_counters counters() const;

    // True while the host holds a D3XX handle on this bridge.
    bool is_open() const;
    // Pipe time-out last set with FT_SetPipeTimeout (ms); 5000 until set.
    uint32_t pipe_timeout(uint8_t pipe) const;
    // GPIO pins as the host configured them; inputs driven by the test.
    gpio_state gpio() const;
    void set_gpio_inputs(uint32_t levels);

    detail::bridge_state& state() { return *s_; }

private:
    friend struct detail::bridge_state;
    explicit bridge(std::unique_ptr<detail::bridge_state> s);
    std::unique_ptr<detail::bridge_state> s_;
};

}  // namespace orvel_virtual
