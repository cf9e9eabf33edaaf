#pragma once
// Writes the compiled flexible-trigger table of one engine of one channel
// group into the instrument, one acknowledged 12-byte command per 64-bit word.
//
// Threading: called from the capture thread only, one table at a time; the
// acknowledgement handler runs on the communication's receive listener.
#include <cstdint>
#include <vector>

#include "hw/orvel/communication.h"
#include "kor_cpp/utils/semaphore.h"

namespace orvel {

class trigger_loader {
public:
    static constexpr uint32_t ack_timeout_ms = 100;
    // The byte offset of a word travels in 16 bits.
    static constexpr std::size_t max_words = 0x10000 / 8;
    static constexpr std::size_t packet_bytes = 12;

    explicit trigger_loader(communication& comm);
    ~trigger_loader();
    trigger_loader(const trigger_loader&) = delete;
    trigger_loader& operator=(const trigger_loader&) = delete;

    // `group_index` is the group's position in the configuration's groups
    // (natural group 0 last). An empty table sends nothing. A table longer
    // than max_words is refused whole with hw::exception invalid_config; a
    // word left unacknowledged after two sends throws hw::exception 12 (the
    // words before it stay written).
    void send_to_device(uint8_t engine_index, uint8_t group_index, const std::vector<uint64_t>& table);

    // The command carrying word `n` of a table.
    static std::vector<uint8_t> word_packet(uint8_t engine_index, uint8_t group_index, uint16_t n, uint64_t word);

private:
    communication& comm_;
    kor::semaphore ack_trigger_{0, 1};
};

}  // namespace orvel
