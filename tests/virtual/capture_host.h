#pragma once
// The host side of a capture, for tests of the virtual instrument's capture
// side: the production command link, loaders and status getter over the
// virtual USB (tests/control/fixture.h), the group bridges, and the
// production stream parser that turns what they deliver back into per-channel
// transitions in instrument samples.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "control/fixture.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/orvel/internal/buffer_parser.h"
#include "orvel_virtual/capture.h"
#include "support/eventually.h"

namespace orvel_virtual::engine {
inline void PrintTo(const edge& x, std::ostream* os) { *os << "{" << x.sample << ", " << int(x.level) << "}"; }
}  // namespace orvel_virtual::engine

namespace capture_test {

using namespace std::chrono_literals;
namespace ov = orvel_virtual;
using ov::sample_t;

// Simple trigger types as the public API names them.
enum trigger_type : int { falling = 0, rising = 1, change = 3, ext_falling = 15, ext_rising = 31 };

// A configuration of `groups` groups whose master is natural group 0.
inline orvel::config capture_config(std::size_t groups, uint64_t pre, uint64_t post) {
    orvel::config c = orvel::make_default_config(groups);
    c.sampling_depth = pre + post;
    c.post_trig_depth = post;
    return c;
}

// Engine `e` of the master group takes the simple trigger (type, channel) the
// way the public API fills the record; channel -1 with `change`: any channel.
inline void set_trigger(orvel::config& c, std::size_t e, trigger_type type, int channel) {
    auto& t = c.master_group().trigger;
    auto& f = t.fast[e];
    const uint32_t bit = uint32_t{1} << (uint32_t(channel) % 32);
    t.select_fast[e] = 1;
    f = {};
    switch (type) {
        case falling:
        case rising:
            f.fast_mask = ~bit;
            f.fast_level = type == rising ? bit : 0;
            break;
        case change:
            f.fast_mask = channel < 0 ? 0 : ~bit;
            f.fast_any_edge = 1;
            break;
        case ext_falling:
        case ext_rising:
            f.ext_enable = 1;
            f.ext_in_pol = type == ext_rising;
            f.fast_mask = 0xFFFFFFFFu;
            break;
    }
}

struct host : control_test::device {
    explicit host(hw::model_t model = hw::model_t::ORVEL_M) : device(model) {}

    std::size_t groups() const { return caps.groups_count; }

    // What the capture procedure sends: run flag off, configuration, run flag on.
    void arm(const orvel::config& c) {
        loader->set_run_flag(false);
        loader->send_to_device(c);
        loader->set_run_flag(true);
    }
    void disarm() { loader->set_run_flag(false); }

    // Waits until a status report satisfies `pred`.
    bool wait_status(const std::function<bool(const orvel::status_t&)>& pred,
                     std::chrono::milliseconds timeout = test_support::guard) {
        return test_support::eventually([&] { return pred(dev_status.snapshot()); }, timeout);
    }

    void open_bridges() { ASSERT_EQ(comm->create_usb3(uint8_t(groups())), 0); }

    // One read of up to `bytes` from group `g`'s bridge.
    std::vector<uint8_t> read(std::size_t g, uint64_t bytes, uint32_t timeout_ms = 1500, d3xx::err* status = nullptr) {
        const auto group = comm->usb_group(g);
        const d3xx::err e = group->dump_to_buffer(bytes, timeout_ms);
        if (status) *status = e;
        return group->get_write_buffer();
    }
};

// A group's stream parsed back: per channel of the group, its changes in
// instrument samples (a channel high at the stream's start counts as a change
// there), and the sample of the first triggered record.
struct parsed_group {
    sample_t start = 0;
    sample_t samples = 0;  // covered so far
    std::vector<std::vector<ov::edge>> lines = std::vector<std::vector<ov::edge>>(18);
    std::optional<sample_t> trigger;
    uint64_t last = 0;

    orvel::buffer_parser<> parser{0, [this](orvel::stream_record& r, uint8_t) {
                                      samples += r.count;
                                      const sample_t at = start + samples - 1;
                                      for (unsigned j = 0; j < 18; ++j)
                                          if (((r.value ^ last) >> j) & 1)
                                              lines[j].push_back({at, ((r.value >> j) & 1) != 0});
                                      last = r.value;
                                      if (r.trig && !trigger) trigger = at;
                                  }};

    explicit parsed_group(sample_t first) : start(first) {}
    parsed_group(const parsed_group&) = delete;
    void feed(const std::vector<uint8_t>& bytes) { parser.parse(bytes); }
    // Samples fully known: those before the end of the last record.
    sample_t end() const { return start + samples; }
};

// What `truth` says channel `channel` carried over [begin, end), in the form
// parsed_group records it.
inline std::vector<ov::edge> expected_lines(const ov::run_truth& truth, unsigned channel, sample_t begin,
                                            sample_t end) {
    std::vector<ov::edge> out;
    if (truth.level_at(channel, begin)) out.push_back({begin, true});
    const auto rest = truth.edges(channel, begin + 1, end);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The changes of `got` before `end`.
inline std::vector<ov::edge> before(const std::vector<ov::edge>& got, sample_t end) {
    std::vector<ov::edge> out;
    for (const auto& e : got)
        if (e.sample < end) out.push_back(e);
    return out;
}

}  // namespace capture_test
