#pragma once
// Cuts or extends every channel's history to a common length, one thread per
// channel, each holding only its own channel lock.
#include <cstdint>
#include <vector>

#include "features/trs/builder.h"

namespace trs {

class resizer {
public:
    explicit resizer(std::vector<builder> builders);

    // Returns when every channel ends at `new_n_samples` (>= 0).
    void resize(int64_t new_n_samples, bool uncaptured);
    // Rebuilds one channel: keeps its transitions before n and closes its
    // history at n.
    void resize_channel(std::size_t channel, int64_t n, bool uncaptured);

private:
    std::vector<builder> builders_;
};

}  // namespace trs
