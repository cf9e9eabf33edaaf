#pragma once
// Storage of a store's chunks. Chunks are allocated eight at a time in 4 KiB
// blocks and reached through a segmented index (segment s holds 2^s block
// pointers) that never moves once written. A reader can therefore use any
// chunk that a writer has published without taking the writer's lock.
//
// Every block and index segment is charged to the process's memory budget
// as it is allocated and released with the table (one atomic add per eight
// chunks, none per record).
//
// Threading: one writer calls add(); readers call at() only for chunks whose
// contents the writer published afterwards (release/acquire on the store's
// slice count), so every pointer they follow was written before they look.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "features/trs/transition.h"

namespace trs {

struct chunk {
    int64_t abs_time;  // the sample its first starting record is measured from
    slice slices[chunk_size];
};

class chunk_table {
public:
    static constexpr int chunks_per_block = 8;

    chunk_table() = default;
    ~chunk_table();
    chunk_table(const chunk_table&) = delete;
    chunk_table& operator=(const chunk_table&) = delete;

    // Opens chunk number size() with the given base time (slices left unset).
    chunk* add(int64_t abs_time);

    chunk* at(int64_t k) const noexcept {
        const uint64_t b = uint64_t(k) / chunks_per_block + 1;
        const int s = std::bit_width(b) - 1;
        return &segments_[s][b - (uint64_t(1) << s)]->chunks[uint64_t(k) % chunks_per_block];
    }

    // Number of chunks opened (writer side).
    int64_t size() const noexcept { return size_; }
    // Bytes held by the chunks and the index.
    std::size_t bytes() const noexcept;

private:
    struct block {
        chunk chunks[chunks_per_block];
    };
    static constexpr int max_segments = 61;

    block** segments_[max_segments] = {};
    int64_t size_ = 0;
    uint64_t charged_ = 0;  // bytes charged to the memory budget
};

}  // namespace trs
