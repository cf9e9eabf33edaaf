#include "api_source.h"

#include <stdexcept>
#include <string>

#include "api_error.h"
#include "terminal.h"

namespace orvel_cli {

bool api_edge_source::next(capture_file::edge& out) {
    if (ended_) return false;
    if (interrupt_guard::requested()) throw writing_interrupted();
    if (started_) {
        bool more = false;
        check(orvelapi_trs_is_not_last(handle_, channel_, &more), "reading transitions");
        if (!more) {
            ended_ = true;
            return false;
        }
    } else {
        check(orvelapi_trs_reset(handle_, channel_), "reading transitions");
        started_ = true;
    }
    orvelapi_trs_t t{};
    check(orvelapi_trs_get_next(handle_, channel_, &t), "reading transitions");
    if (t.value == 3) {  // the channel holds nothing
        ended_ = true;
        return false;
    }
    if (t.value > 1)
        throw std::runtime_error("channel " + std::to_string(channel_) + ": unexpected transition level " +
                                 std::to_string(t.value) + " at sample " + std::to_string(t.sample_index));
    out = {t.sample_index, t.value == 1};
    return true;
}

}  // namespace orvel_cli
