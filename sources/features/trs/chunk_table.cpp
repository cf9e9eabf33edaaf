/*
 * Allocates chunk blocks on demand and charges each block, and each new index segment, to the
 * memory budget. The destructor frees them and releases the total in charged_. bytes() reports the
 * same footprint.
 */
#include "features/trs/chunk_table.h"

#include <new>

#include "features/trs/memory_budget.h"

namespace trs {

chunk_table::~chunk_table() {
    // Blocks in use: a size of 9 gives (9 + 7) / 8 = 2.
    const uint64_t blocks = (uint64_t(size_) + chunks_per_block - 1) / chunks_per_block;
    for (int s = 0; s < max_segments && segments_[s] != nullptr; ++s) {
        const uint64_t first = (uint64_t(1) << s) - 1;  // block number of entry 0
        // Only blocks below that count were ever allocated, so later entries of the last segment
        // are left alone.
        for (uint64_t i = 0; i < (uint64_t(1) << s) && first + i < blocks; ++i) delete segments_[s][i];
        delete[] segments_[s];
    }
    memory_budget::instance().release(charged_);
}

chunk* chunk_table::add(int64_t abs_time) {
    // A block is added only when the size is a multiple of eight. At size 24, b = 4, s = 2 and
    // index = 0, so segment 2 (blocks 3 to 6) is created first.
    if (size_ % chunks_per_block == 0) {
        const uint64_t b = uint64_t(size_) / chunks_per_block + 1;
        const int s = std::bit_width(b) - 1;
        const uint64_t index = b - (uint64_t(1) << s);
        uint64_t bytes = sizeof(block);
        if (index == 0) {
            segments_[s] = new block*[uint64_t(1) << s];
            bytes += (uint64_t(1) << s) * sizeof(block*);
        }
        segments_[s][index] = new block;  // slices stay uninitialised: only written bytes are read
        memory_budget::instance().charge(bytes);
        charged_ += bytes;
    }
    chunk* c = at(size_);
    c->abs_time = abs_time;
    ++size_;
    return c;
}

std::size_t chunk_table::bytes() const noexcept {
    const uint64_t blocks = (uint64_t(size_) + chunks_per_block - 1) / chunks_per_block;
    std::size_t index = 0;
    // Each segment is counted at its full 2^s pointers, as add() charged it.
    for (int s = 0; s < max_segments && segments_[s] != nullptr; ++s) index += (std::size_t(1) << s) * sizeof(block*);
    return blocks * sizeof(block) + index + sizeof(*this);
}

}  // namespace trs
