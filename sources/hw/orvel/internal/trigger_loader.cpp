/*
 * Loads one engine's trigger table into the instrument word by word. The constructor registers a
 * trigger-endpoint handler that notifies ack_trigger_ on any acknowledgement, whatever it carries.
 * send_to_device sends each word through send_acknowledged, which waits on that semaphore, and the
 * destructor unregisters the endpoint.
 */
#include "hw/orvel/internal/trigger_loader.h"

#include <string>

#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/wire.h"
#include "hw/exception.h"
#include "hw/orvel/internal/config_loader.h"
#include "kor_cpp/utils/contract.h"

namespace orvel {

using commands::endpoints;

trigger_loader::trigger_loader(communication& comm) : comm_(comm) {
    comm_.register_ep(endpoints::trigger,
                      [this](kor_com::acknowledge, std::vector<uint8_t>) { ack_trigger_.notify(); });
}

trigger_loader::~trigger_loader() { comm_.unregister_ep(endpoints::trigger); }

// Layout: group byte, engine byte, 16-bit byte offset, then the 64-bit word, 1+1+2+8 = 12 bytes.
// Word 3 goes to offset 24, and word 8191 to 65528, the last offset that fits in 16 bits.
std::vector<uint8_t> trigger_loader::word_packet(uint8_t engine_index, uint8_t group_index, uint16_t n, uint64_t word) {
    wire::writer w(packet_bytes);
    w.put(group_index).put(engine_index).put(uint16_t(n * 8)).put(word);
    return w.take();
}

void trigger_loader::send_to_device(uint8_t engine_index, uint8_t group_index, const std::vector<uint64_t>& table) {
    KOR_CONTRACT(engine_index < capabilities::trig_engine_count);
    const std::string which =
        "engine " + std::to_string(engine_index) + " of group position " + std::to_string(group_index);
    // Past 8192 words the offsets would wrap and overwrite the start of the table.
    if (table.size() > max_words)
        throw hw::exception(hw::invalid_config, "trigger table of " + std::to_string(table.size()) + " words for " +
                                                    which + ": at most " + std::to_string(max_words));
    for (std::size_t n = 0; n < table.size(); ++n) {
        try {
            send_acknowledged(comm_, endpoints::trigger, word_packet(engine_index, group_index, uint16_t(n), table[n]),
                              ack_trigger_, ack_timeout_ms);
        } catch (const hw::exception& e) {
            // The code is kept, so callers still see the original kind of failure; only the word
            // position and the engine are added to the text.
            throw hw::exception(e.code(), e.message() + " (trigger word " + std::to_string(n) + " of " +
                                              std::to_string(table.size()) + ", " + which + ")");
        }
    }
}

}  // namespace orvel
