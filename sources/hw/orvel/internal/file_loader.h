#pragma once
// Host side of the instrument's file system, reached through the `file`
// endpoint: ask whether a file exists, open it, append to it in 250-byte
// pieces, close it, remove it, and ask for the CRC-32 of its content.
//
// Every request begins with its operation code and so does every answer; an
// answer only ever completes a request of its own code, so a late answer to
// one operation is never taken for the answer to another.
//
// Threading: one file operation at a time (the operation mutex, held for the
// whole of a call, also across a multi-piece write). The answer handler runs
// on the communication's receive listener; it only stores the answer and
// notifies the semaphore of its operation code.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hw/orvel/communication.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/timeout.h"

namespace orvel {

namespace commands {
// First byte of every file request and of every answer.
enum class file_loader : uint8_t {
    exists = 3,
    crc = 4,
    remove = 5,
    open = 6,
    write = 7,
    close = 8,
};
}  // namespace commands

// Waits of the file protocol. The defaults are the instrument's; tests pass
// shorter ones.
struct file_timing {
    std::chrono::milliseconds operation{5000};    // exists, open, close, remove
    std::chrono::milliseconds write_piece{1500};  // one write piece
    std::chrono::milliseconds crc{20000};         // one CRC request
    std::chrono::milliseconds busy_pause{200};    // between attempts answered "busy"
};

class file_loader {
public:
    using log_t = std::function<void(std::string)>;
    using progress_t = kor::progress<uint8_t, 100>;

    using timing = file_timing;

    // Answer status bytes: 0 no / failed, 1 yes / done, 2 busy (ask again);
    // any other non-zero value counts as yes.
    static constexpr uint8_t status_no = 0;
    static constexpr uint8_t status_yes = 1;
    static constexpr uint8_t status_busy = 2;

    static constexpr std::size_t piece_size = 250;
    static constexpr unsigned max_attempts = 100;
    // Write pieces that may go unanswered in a row before the write fails.
    static constexpr unsigned max_unanswered_pieces = 3;
    // Requests of a plain operation that may go unanswered in a row (also
    // after a "busy" answer) before it fails as not answered.
    static constexpr unsigned max_unanswered_requests = 3;

    // How one plain operation ended.
    enum class outcome { yes, no, busy, no_answer };

    // Registers the answer handler on the `file` endpoint (a contract failure
    // when another part holds it); the destructor unregisters it.
    file_loader(communication& comm, log_t log, timing t = {});
    ~file_loader();
    file_loader(const file_loader&) = delete;
    file_loader& operator=(const file_loader&) = delete;

    // One request `op` + name bytes, asked again after each "busy" answer
    // (at most 100 attempts, `busy_pause` apart) and after a time-out (at
    // most 3 in a row). True only when the last answer was yes; an
    // instrument still busy after 100 attempts, or silent, gives false.
    // `name` must be shorter than 255 bytes.
    bool do_file_operation(commands::file_loader op, const std::string& name, kor::timeout timeout)
        EXCLUDES(operation_mutex_);

    // The instrument's yes or no. hw::exception 12 when it does not answer
    // and 7 when it stays busy: "no" must be a real answer, since a missing
    // file is neither checked nor removed, and a silent instrument is not a
    // refusing one.
    bool file_exists(const std::string& name) EXCLUDES(operation_mutex_);
    bool file_open(const std::string& name) EXCLUDES(operation_mutex_);
    bool file_close(const std::string& name) EXCLUDES(operation_mutex_);
    // True without a remove request when the file does not exist.
    bool file_remove(const std::string& name) EXCLUDES(operation_mutex_);
    // Closes `name` after a failed write, so that the instrument takes the
    // next open; skipped while the link is down, never throws.
    void close_quietly(const std::string& name) noexcept EXCLUDES(operation_mutex_);

    // Appends `data` to the file last opened, 250 bytes per request, moving
    // `progress` from 0 to 100. A piece answered "busy" is sent again after
    // `busy_pause` (at most 100 times). A piece whose answer is lost counts
    // as written, but three unanswered pieces in a row, or the link going
    // down while a piece waits, end the write with false; so does a piece
    // the instrument refuses. Empty data: true, nothing sent.
    bool file_write(const std::vector<uint8_t>& data, progress_t& progress) EXCLUDES(operation_mutex_);

    // Asks the instrument for the CRC-32 of `name` (once more after a
    // time-out) and compares it with `crc`; false also when the instrument
    // refuses to compute it (it has no such file). hw::exception 12 when
    // neither request is answered.
    bool check_crc(const std::string& name, uint32_t crc) EXCLUDES(operation_mutex_);

private:
    static constexpr std::size_t codes = 9;  // answer slots, indexed by operation code

    struct crc_answer {
        bool refused = false;
        uint32_t crc = 0;
    };

    // Gives up as not answered after `max_silent` time-outs in a row.
    outcome run_operation(commands::file_loader op, const std::string& name, kor::timeout timeout,
                          unsigned max_silent = max_unanswered_requests) EXCLUDES(operation_mutex_);
    // run_operation with the operation time-out, mapped as file_exists says;
    // `what` names the operation in the error text.
    bool answer_of(commands::file_loader op, const std::string& name, const char* what) EXCLUDES(operation_mutex_);
    // Sends `request` and waits for the answer to `op`; nullopt on time-out.
    std::optional<uint8_t> exchange(commands::file_loader op, const std::vector<uint8_t>& request,
                                    std::chrono::milliseconds timeout) REQUIRES(operation_mutex_);
    // Waits for the answer of a write piece, giving up early when the link
    // goes down after having been up (`link_was_up`).
    std::optional<uint8_t> wait_piece_answer(bool& link_was_up) REQUIRES(operation_mutex_);
    // Sends one CRC request, logs `sent_text` and waits for the answer.
    std::optional<crc_answer> request_crc(const std::vector<uint8_t>& request, const char* sent_text)
        REQUIRES(operation_mutex_);
    void on_answer(const std::vector<uint8_t>& payload);
    void log(std::string text) const noexcept;

    communication& comm_;
    const log_t log_;
    const timing timing_;

    kor::mutex operation_mutex_;

    // Written by the handler, read by the requesting thread after its
    // semaphore was notified (the semaphore orders the two).
    std::array<std::atomic<uint8_t>, codes> status_;
    std::array<kor::semaphore, codes> answered_;
    std::atomic<uint32_t> crc_{0};
    std::atomic<bool> crc_refused_{false};
    kor::semaphore crc_answered_{0, 1};
};

}  // namespace orvel
