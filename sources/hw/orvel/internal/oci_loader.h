#pragma once
// Turns an output program into the instruction stream of each group's output
// engine and writes it through the group's USB3 bridge.
//
// Threading: one program load at a time (the configurator serialises them);
// the bridges are reached through the communication, which keeps a group's
// bridge alive while it is written.
#include <cstdint>
#include <vector>

#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/oci_types.h"
#include "hw/orvel/communication.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace orvel {

class oci_loader_t {
public:
    static constexpr std::size_t max_program_words = 230000;
    static constexpr uint16_t write_timeout_ms = 1000;

    oci_loader_t(communication& comm, const capabilities& caps);

    // Fills buffer() with the instructions of natural group `g` (0..3), four
    // 32-bit entries per word. Loop starts are renumbered by nesting depth in
    // `words`. hw::exception invalid_argument for a group above 3, an unknown
    // word kind or loop level, or a fourth nesting level.
    void build_loading_vector(std::vector<oci::word>& words, uint8_t g) EXCLUDES(buffer_mutex_);
    static std::vector<uint32_t> loading_vector(std::vector<oci::word>& words, uint8_t g);
    std::vector<uint32_t> buffer() const EXCLUDES(buffer_mutex_);

    // Writes the program to every group's bridge (bridge n carries natural
    // group groups_count-1-n), each write under its group's write side so the
    // bridge cannot be closed under it. False, sending nothing, for a program
    // above max_program_words. A failed or short bridge write throws,
    // naming the bridge and the bytes written: d3xx::exception with the
    // library's status, or hw::exception 12 for a short write reported as a
    // success.
    bool send_to_device(const std::vector<oci::word>& words);

private:
    void write_program(std::size_t n, const std::vector<uint8_t>& bytes);

    communication& comm_;
    const capabilities& caps_;
    mutable kor::mutex buffer_mutex_;
    std::vector<uint32_t> buffer_ GUARDED_BY(buffer_mutex_);
};

}  // namespace orvel
