/*
 * Implements the receive side as a byte-at-a-time state machine with the states marker, length,
 * endpoint, payload, ack and crc. An extra transformed state collects the whole encoded block,
 * decodes it with the configured transform, and replays the result through the same states. Bytes
 * of the current frame are kept in member buffers between append calls, so a frame may be split
 * across chunks at any point. A finished frame with a good CRC goes to dispatch, which looks up
 * the endpoint in the registry under a recursive lock.
 */
#include "kor_cpp/korcom/interpreter.h"

#include <algorithm>

#include "kor_cpp/korcom/except.h"
#include "kor_cpp/utils/contract.h"

namespace kor_com {

template <kor_utils::crc_type C>
interpreter<C>::interpreter(conf c) : conf_(std::move(c)) {
    KOR_CONTRACT(conf_.length_width == 1 || conf_.length_width == 2);
    KOR_CONTRACT(!conf_.marker.empty());
}

template <kor_utils::crc_type C>
void interpreter<C>::reset() {
    state_ = state::marker;
    marker_window_.clear();
    length_bytes_.clear();
    payload_.clear();
    crc_buf_.clear();
    transformed_.clear();
}

template <kor_utils::crc_type C>
void interpreter<C>::append(std::span<const uint8_t> data) {
    // A new chunk starts with no pending error. An error from an earlier chunk has already been
    // rethrown.
    pending_error_ = nullptr;
    for (uint8_t b : data) {
        try {
            // An exception from one byte, whether from dispatch, a handler or a contract check,
            // only resets the machine. The loop then goes on with the next byte, and only the
            // first error is kept.
            feed(b);
        } catch (...) {
            reset();
            if (!pending_error_) pending_error_ = std::current_exception();
        }
    }
    if (pending_error_) {
        auto e = pending_error_;
        pending_error_ = nullptr;
        std::rethrow_exception(e);
    }
}

template <kor_utils::crc_type C>
void interpreter<C>::feed(uint8_t b) {
    switch (state_) {
        case state::marker:
            marker_window_.push_back(b);
            if (marker_window_.size() == conf_.marker.size()) {
                if (marker_window_ == conf_.marker) {
                    marker_window_.clear();
                    length_bytes_.clear();
                    transformed_.clear();
                    state_ = state::length;
                } else {
                    // The window slides by one byte. A marker that starts inside a failed match is
                    // still found, for example 0x55 0x55 0xAA with the marker 0x55 0xAA.
                    marker_window_.erase(marker_window_.begin());
                }
            }
            return;

        case state::length:
            length_bytes_.push_back(b);
            if (length_bytes_.size() < conf_.length_width) return;
            endpoint_vec_.clear();
            // The length field is big-endian in the two-byte form. A declared length of 0 is
            // dropped, and the search for a marker starts again.
            length_ = conf_.length_width == 2 ? uint16_t((length_bytes_[0] << 8) | length_bytes_[1]) : length_bytes_[0];
            if (length_ == 0) {
                state_ = state::marker;
            } else if (conf_.has_transform()) {
                // With a transform in use, length_ counts encoded bytes, not decoded ones.
                state_ = state::transformed;
            } else {
                payload_.clear();
                state_ = state::endpoint;
            }
            return;

        case state::endpoint:
            endpoint_ = b;
            endpoint_vec_.assign(1, b);
            // The frame holds endpoint, payload, ack and CRC, so the payload is length_ minus 2
            // minus crc_bytes. For example, length 7 gives three payload bytes; any length up to 4
            // goes straight to ack with an empty payload.
            state_ = (crc_bytes + 2) < length_ ? state::payload : state::ack;
            return;

        case state::payload:
            payload_.push_back(b);
            // With length 7 this becomes true after the third payload byte, because 3 + 2 + 2 = 7.
            if (payload_.size() + crc_bytes + 2 >= length_) state_ = state::ack;
            return;

        case state::ack:
            ack_ = b;
            crc_buf_.clear();
            if constexpr (crc_bytes == 0) {
                state_ = state::marker;
                dispatch();
            } else {
                state_ = state::crc;
            }
            return;

        case state::crc: {
            crc_buf_.push_back(b);
            if (crc_buf_.size() < crc_bytes) return;
            state_ = state::marker;
            const auto& table = kor_utils::crc16_table;
            // The CRC covers endpoint, payload and ack, in the order the packetizer builds them.
            // The two received CRC bytes are big-endian.
            uint16_t crc = table.update(table.init(), endpoint_vec_);
            crc = table.update(crc, payload_);
            crc = table.update(crc, std::span<const uint8_t>(&ack_, 1));
            const uint16_t received = uint16_t((crc_buf_[0] << 8) | crc_buf_[1]);
            // A frame with a bad CRC is dropped silently, and the machine is already back at
            // marker search.
            if (crc == received) dispatch();
            return;
        }

        case state::transformed: {
            transformed_.push_back(b);
            if (transformed_.size() < length_) return;
            std::vector<uint8_t> block = conf_.transform(transformed_);
            transformed_.clear();
            // A decoded block that is empty or does not fit the 16-bit length is dropped.
            if (block.empty() || block.size() > 0xFFFF) {
                state_ = state::marker;
                return;
            }
            length_ = uint16_t(block.size());
            payload_.clear();
            state_ = state::endpoint;
            // The decoded bytes are fed back through the states starting at endpoint, with length_
            // now set to the decoded size. The loop stops once the frame completes or the machine
            // returns to marker search. A dispatch error thrown in here goes up to append.
            for (uint8_t x : block) {
                feed(x);
                if (state_ == state::marker) break;
            }
            return;
        }
    }
    KOR_CONTRACT(false);
}

template <kor_utils::crc_type C>
void interpreter<C>::dispatch() {
    // The registry stays locked during the call, so that a removal from
    // another thread waits for it; the handler runs as a copy, so that a
    // registration or removal it makes itself cannot move or free it.
    kor::lock_guard lock(cmds_mutex_);
    // Copying the entry keeps the handler alive even if the handler removes its own endpoint.
    struct_cmd cmd;
    bool found = false;
    for (const struct_cmd& c : cmds_) {
        if (c.id != endpoint_) continue;
        cmd = c;
        found = true;
        break;
    }
    if (!found) throw except(except::unknown_endpoint);
    // If the entry has neither handler set, the frame is accepted and nothing is called. Each
    // handler gets its own copy of the payload, because handler_t takes the vector by value.
    if (cmd.handler)
        cmd.handler(acknowledge(ack_), payload_);
    else if (cmd.handler_with_ep)
        cmd.handler_with_ep(endpoint_, acknowledge(ack_), payload_);
}

template <kor_utils::crc_type C>
void interpreter<C>::add_cmd(struct_cmd cmd) {
    kor::lock_guard lock(cmds_mutex_);
    // The duplicate check and the insertion happen under one lock, so two threads cannot both
    // register the same id.
    const bool known = std::any_of(cmds_.begin(), cmds_.end(), [&](const struct_cmd& c) { return c.id == cmd.id; });
    KOR_CONTRACT(!known);
    cmds_.push_back(std::move(cmd));
}

template <kor_utils::crc_type C>
void interpreter<C>::remove_cmd(uint8_t id) noexcept {
    kor::lock_guard lock(cmds_mutex_);
    std::erase_if(cmds_, [&](const struct_cmd& c) { return c.id == id; });
}

template class interpreter<kor_utils::crc_type::crc16>;

}  // namespace kor_com
