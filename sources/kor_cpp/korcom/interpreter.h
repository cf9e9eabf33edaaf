#pragma once
// Receive side of the packet protocol: fed the raw byte stream in chunks of
// any size, finds frames, checks their CRC and calls the handler registered
// for the frame's endpoint, synchronously, on the feeding thread.
//
// Bytes come from the instrument and are untrusted: every buffer is bounded by
// the frame's declared length (at most 65535 bytes), and no input can make the
// machine read outside its buffers.
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "kor_cpp/korcom/crc.h"
#include "kor_cpp/korcom/frame_conf.h"
#include "kor_cpp/utils/thread_annotations.h"

namespace kor_com {

// Lock of the endpoint registry. Recursive, because a handler runs under it
// and may itself register or remove endpoints on the same thread.
class CAPABILITY("mutex") registry_mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

template <kor_utils::crc_type C = kor_utils::crc_type::crc16>
class interpreter {
public:
    using conf = frame_conf;
    using handler_t = std::function<void(acknowledge, std::vector<uint8_t>)>;
    using handler_with_ep_t = std::function<void(uint8_t, acknowledge, std::vector<uint8_t>)>;

    struct struct_cmd {
        uint8_t id = 0;
        handler_t handler;                  // preferred
        handler_with_ep_t handler_with_ep;  // used only when `handler` is empty
    };

    static constexpr std::size_t crc_bytes = C == kor_utils::crc_type::crc16 ? 2 : 0;

    explicit interpreter(conf c = {});

    // Consumes every byte of `data`. Handlers run here, once per complete frame
    // with a good CRC. A frame for an unregistered endpoint (kor_com::except 1)
    // or a handler's exception resets the machine to marker search; the rest of
    // the chunk is still decoded, and the first such exception is rethrown
    // once the chunk is consumed.
    void append(std::span<const uint8_t> data);

    // Registering an id twice is a contract failure. Handlers may be added and
    // removed from any thread, also by a handler while it runs (it runs as a
    // copy, so the registry may change under it); removal from another thread
    // waits for a running dispatch to end, so after remove_cmd returns the
    // handler is never called again.
    void add_cmd(struct_cmd cmd) EXCLUDES(cmds_mutex_);
    void remove_cmd(uint8_t id) noexcept EXCLUDES(cmds_mutex_);

    // Back to marker search, dropping any partial frame. Called on the feeding
    // thread only.
    void reset();

private:
    enum class state : uint8_t { marker = 0, length, endpoint, payload, ack, crc, transformed };

    void feed(uint8_t b);
    void dispatch();

    conf conf_;
    state state_ = state::marker;
    std::vector<uint8_t> marker_window_;
    std::vector<uint8_t> length_bytes_;
    uint16_t length_ = 0;
    uint8_t endpoint_ = 0;
    std::vector<uint8_t> endpoint_vec_;
    std::vector<uint8_t> payload_;
    uint8_t ack_ = 0;
    std::vector<uint8_t> crc_buf_;
    std::vector<uint8_t> transformed_;
    std::exception_ptr pending_error_;

    registry_mutex cmds_mutex_;
    std::vector<struct_cmd> cmds_ GUARDED_BY(cmds_mutex_);
};

extern template class interpreter<kor_utils::crc_type::crc16>;

}  // namespace kor_com
