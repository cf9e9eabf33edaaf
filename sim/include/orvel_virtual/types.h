#pragma once
// Identity constants and plain records of the virtual instrument.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel_virtual {

// USB identity of the instrument family's controller.
inline constexpr uint16_t vendor_id = 0x1FC9;
inline constexpr uint16_t product_id = 0x82A5;
// The command link: bulk interface 2 with one OUT and one IN endpoint.
inline constexpr uint8_t bulk_interface = 2;
inline constexpr uint8_t bulk_ep_out = 0x04;
inline constexpr uint8_t bulk_ep_in = 0x84;
// Endpoint of the command link that the firmware answers by itself.
inline constexpr uint8_t echo_endpoint = 8;

// USB3 FIFO bridges: one per channel group.
inline constexpr const char* bridge_description = "ORVEL-CORE";
inline constexpr std::array<const char*, 3> bridge_serials{"739160900001", "739160900002", "739160900003"};
inline constexpr uint8_t bridge_pipe_out = 0x02;
inline constexpr uint8_t bridge_pipe_in = 0x82;
// USB3 bulk packet size of the bridges' pipes: a read ends early (with
// success) when the stream pauses inside a packet, as a short packet ends a
// USB transfer.
inline constexpr uint32_t bridge_packet_size = 1024;

// Model values (channel count 18, 36, 54; groups 1, 2, 3).
inline constexpr uint16_t model_s = 7001;
inline constexpr uint16_t model_m = 7002;
inline constexpr uint16_t model_l = 7003;

// What to attach. Empty or zero fields take the defaults of the model.
struct instrument_desc {
    std::string serial;        // USB serial-number string, e.g. "7391603000001"
    uint16_t model = 0;        // 0: from the serial's product code (unknown code: one group)
    uint8_t groups = 0;        // 0: from the model
    std::string product;       // USB product string; empty: "ORVEL-S", "ORVEL-M" or "ORVEL-L"
    std::string manufacturer;  // USB manufacturer string; empty: "ORVEL"
    uint16_t vid = vendor_id;
    uint16_t pid = product_id;
    uint16_t bcd_device = 0x0100;
    std::vector<std::string> bridge_serials;  // empty: the bridge table, one per group
    std::string bridge_description = orvel_virtual::bridge_description;
    // The host's root port (1 to 15) that the instrument's hub hangs off.
    // 0: the n-th instrument attached since the bench's reset takes port n
    // (wrapping within 1 to 15). desc() reports the port taken.
    uint8_t root_port = 0;
    // The bridges sit on USB 2 ports: they enumerate at high speed on the
    // command link's bus (1) instead of the SuperSpeed bus (2), at the same
    // ports.
    bool bridges_on_usb2 = false;
};

// A command-link frame as the instrument decoded it (or is to send it).
struct frame {
    uint8_t endpoint = 0;
    uint8_t ack = 0;
    std::vector<uint8_t> payload;
    // When the firmware received it (frames from the host only).
    std::chrono::steady_clock::time_point received_at{};
};

// A serial number of the given model: product code followed by n on six digits.
std::string make_serial(uint16_t model, unsigned n);

}  // namespace orvel_virtual
