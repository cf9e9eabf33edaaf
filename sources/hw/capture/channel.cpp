#include "hw/capture/channel.h"

#include "kor_cpp/utils/contract.h"

namespace hw::capture {

namespace {
uint8_t checked_index(uint8_t ch_index) {
    KOR_CONTRACT(ch_index < 64);
    return ch_index;
}
}  // namespace

channel_t::channel_t(trs::manager& m, uint8_t index, uint64_t b)
    : manager(m), bit(b), mask(uint64_t{1} << b), builder(m.create_builder(checked_index(index))), ch_index(index) {}

void channel_t::reset() {
    last = 0;
    level = 0;
    time = 0;
    // The store stays empty (a reader sees no transition) until the group
    // writes the channel's true level at sample 0.
    builder.clear();
}

}  // namespace hw::capture
