#pragma once
// The complete acquisition and output setup of one instrument: one group_t per
// 18-channel group plus a few global settings. Groups are stored in reverse
// natural order: the last element is natural group 0 (channels 0..17).
//
// Plain data: no lock of its own. The device core keeps one record and hands
// copies to the threads that send it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel {

struct config {
    // Channels 0-8 or 9-17 of a group: threshold, output supply and per-pin modes.
    struct half_t {
        uint16_t thresh_capture_mv = 1650;
        uint16_t vcc_gen_mv = 3300;
        std::array<uint8_t, 9> io_pull{};  // 0 pull-down, 1 pull-up
        std::array<uint8_t, 9> io_type{};  // 0 input, 1 push-pull, 2 open-drain
    };

    struct group_t {
        // Output clocks and output pins. Clock 0 leaves on pin 8 of half 0,
        // clock 1 on pin 8 of half 1.
        struct oci_block {
            uint8_t oci_a = 0;
            uint8_t oci_b = 1;
            uint8_t oci_c = 1;          // kept, not sent
            uint8_t oci_loading = 1;    // 1 while a program is loaded, 0 to let it run
            uint32_t oci_pin_mask = 0;  // bit k: pin k of both halves drives
            std::array<uint8_t, 2> oci_clk_out_enable{};
            std::array<uint64_t, 2> oci_clk_out_freq{};  // Hz
        };

        struct flex_t {
            uint32_t clk = 250000000;                  // Hz; never 0 when sent
            uint8_t words = 0;                         // number of words in tmp_loading_vector
            std::vector<uint64_t> tmp_loading_vector;  // compiled flexible-trigger table
        };

        struct fast_t {
            uint8_t ext_enable = 0;  // the engine takes the external trigger input
            uint8_t ext_in_pol = 0;
            uint8_t fast_type = 0;
            uint8_t fast_any_edge = 0;
            uint32_t fast_mask = 0;
            uint32_t fast_level = 0;
        };

        // The group's two trigger engines.
        struct trigger_t {
            std::array<flex_t, 2> flex{};
            std::array<fast_t, 2> fast{};
            std::array<uint8_t, 2> select_fast{};  // engine i uses its simple trigger
        };

        std::array<half_t, 2> halves{};
        uint8_t state_clk_mode = 0;
        uint8_t state_clk_src = 0;
        oci_block oci{};
        trigger_t trigger{};
        uint8_t trig_order = 0;
        uint8_t group_flag_a = 0;
        uint8_t group_flag_b = 0;
        uint8_t group_flag_c = 0;  // kept, not sent
        uint8_t master = 0;
    };

    // External trigger input and trigger output.
    struct global_trigger_t {
        uint8_t ext_trig_50r = 0;
        uint8_t trig_out_polarity = 1;
        uint32_t ext_trig_mode = 1;  // 0: the master's fast engine 0 uses the external input
    };

    static constexpr std::size_t max_groups = 4;  // natural indices 0..3

    std::vector<group_t> groups;
    uint8_t timebase_src = 3;
    uint32_t s_clk = 250000000;
    uint64_t sampling_depth = 20000000;
    uint64_t post_trig_depth = 18000000;
    uint8_t ctrl_a = 0;  // sent; forced to 0 when stored
    uint8_t ctrl_b = 0;  // kept, not sent
    uint8_t ctrl_c = 0;  // sent; forced to 0 when stored
    global_trigger_t global_trigger{};
    uint16_t ext_in_threshold_mv = 1000;
    uint8_t tail_a = 0;
    uint8_t tail_b = 0;  // kept, not sent

    // The first group (lowest vector position) marked master; hw::exception
    // invalid_config when none is.
    group_t& master_group();
    const group_t& master_group() const;

    // Natural group n (channels 18n..18n+17), at position groups.size()-1-n;
    // hw::exception invalid_argument when n is above 3 or past the groups.
    group_t& natural_group(std::size_t n);
    const group_t& natural_group(std::size_t n) const;
};

// A record with the defaults and `groups_count` default groups, the last one
// (natural group 0) marked master.
config make_default_config(std::size_t groups_count);

// Stores `src` into `device_config` the way the device keeps a record:
// ext_trig_mode is 0 exactly when the master group's fast engine 0 is selected
// and takes the external input, ctrl_a and ctrl_c are 0 and only the master
// group keeps a state clock source. A record without master group, or whose
// external trigger conflicts with engine 1 or with the trigger-output
// polarity, is refused with hw::exception invalid_config and `device_config`
// is left as it was.
void set_config(config& device_config, const config& src);

}  // namespace orvel
