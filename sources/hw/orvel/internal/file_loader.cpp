/*
 * Drives the instrument's file endpoint. One handler, registered in the constructor, decodes each
 * answer. It stores a status answer in the slot indexed by its operation code and notifies that
 * slot's semaphore; a CRC answer goes to its own fields and semaphore. Each request method holds
 * operation_mutex_ for the whole call. Before sending, it clears the slot it will read, then waits
 * on that slot's semaphore. Plain operations run through run_operation, which asks again after
 * "busy". Writes are cut into pieces waited on by wait_piece_answer, and CRC requests go through
 * request_crc.
 */
#include "hw/orvel/internal/file_loader.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "hw/exception.h"
#include "hw/orvel/internal/file_answer.h"
#include "kor_cpp/utils/contract.h"
#include "kor_cpp/utils/string.h"

namespace orvel {

using commands::endpoints;
using op_t = commands::file_loader;

namespace {

// A write piece's wait is cut into slices so that a link going down is
// noticed without waiting for the whole piece time-out.
constexpr std::chrono::milliseconds link_check_slice{50};

// Operation codes run from 3 to 8 and index the slots directly. Slots 0 to 2 are never used.
std::size_t slot(op_t op) { return std::size_t(op); }

// The layout is the code byte followed by the raw name bytes, with no length and no terminator.
// For example, exists on "a.bin" is 6 bytes: 3, then 'a', '.', 'b', 'i', 'n'.
std::vector<uint8_t> named_request(op_t op, const std::string& name) {
    std::vector<uint8_t> request;
    request.reserve(name.size() + 1);
    request.push_back(uint8_t(op));
    request.insert(request.end(), name.begin(), name.end());
    return request;
}

kor::timeout as_timeout(std::chrono::milliseconds ms) {
    // Clamped so that a negative rest of a passed deadline becomes 0 and no finite wait ever
    // equals the infinite sentinel.
    return kor::timeout(uint32_t(std::clamp<int64_t>(ms.count(), 0, int64_t(kor::timeout::infinite_ms) - 1)));
}

}  // namespace

file_loader::file_loader(communication& comm, log_t log, timing t) : comm_(comm), log_(std::move(log)), timing_(t) {
    // The handler captures this, so the destructor must unregister before the members go.
    comm_.register_ep(endpoints::file, [this](kor_com::acknowledge, std::vector<uint8_t> p) { on_answer(p); });
}

file_loader::~file_loader() { comm_.unregister_ep(endpoints::file); }

void file_loader::log(std::string text) const noexcept {
    try {
        if (log_) log_(std::move(text));
    } catch (...) {
        // The log sink's failure must not turn into a file-operation failure.
    }
}

// Runs on the receive listener: store, notify, nothing that blocks.
void file_loader::on_answer(const std::vector<uint8_t>& payload) {
    if (payload.empty()) log("com handler error: vector empty");
    // A malformed answer throws here before anything is stored or notified, so its waiter runs
    // into its time-out.
    const file_answer answer = decode_file_answer(payload);
    if (answer.op == op_t::crc) {
        // The values are stored before the notify, so the woken waiter reads this answer's values.
        crc_.store(answer.crc);
        crc_refused_.store(answer.crc_refused);
        crc_answered_.notify();
        return;
    }
    status_[slot(answer.op)].store(answer.status);
    answered_[slot(answer.op)].notify();
}

std::optional<uint8_t> file_loader::exchange(op_t op, const std::vector<uint8_t>& request,
                                             std::chrono::milliseconds timeout) {
    kor::semaphore& answered = answered_[slot(op)];
    answered.clear();  // a stale answer of an earlier request
    // The status is read only after the semaphore is released, so it always holds the value the
    // handler stored for this answer.
    status_[slot(op)].store(status_no);
    comm_.tx(endpoints::file, request);
    if (!answered.wait(as_timeout(timeout))) return std::nullopt;
    return status_[slot(op)].load();
}

file_loader::outcome file_loader::run_operation(op_t op, const std::string& name, kor::timeout timeout,
                                                unsigned max_silent) {
    KOR_CONTRACT(name.size() < 0xFF);
    KOR_CONTRACT(is_status_answer(uint8_t(op)));
    const std::vector<uint8_t> request = named_request(op, name);
    // An infinite time-out becomes the longest finite wait, infinite_ms - 1 ms, because exchange
    // passes it through as_timeout.
    const auto wait = timeout.is_infinite() ? std::chrono::milliseconds(kor::timeout::infinite_ms - 1)
                                            : std::chrono::milliseconds(timeout.ms);

    kor::lock_guard lock(operation_mutex_);
    uint8_t status = status_no;
    bool answered = false;
    unsigned unanswered = 0;
    // Silence before any answer leaves status at status_no, so the loop breaks and returns
    // no_answer after a single time-out. Silence after "busy" keeps status busy and asks again.
    // For example, busy, busy, yes takes three attempts and returns yes.
    for (unsigned attempt = 0; attempt < max_attempts; ++attempt) {
        if (const auto answer = exchange(op, request, wait)) {
            status = *answer;
            answered = true;
            unanswered = 0;
        } else {
            log("no response de file op");
            // A busy instrument may still answer, so silence after "busy" is
            // asked again; but not for ever: it may have stopped answering.
            if (++unanswered >= max_silent) return outcome::no_answer;
        }
        if (status != status_busy) break;
        // There is no pause after the last attempt, since nothing follows it.
        if (attempt + 1 < max_attempts) std::this_thread::sleep_for(timing_.busy_pause);
    }
    // This is reached when all 100 attempts were answered "busy", or when the last answers were
    // busy with fewer than max_silent silences after them.
    if (status == status_busy) return outcome::busy;
    if (!answered) return outcome::no_answer;
    // Any answered status other than 0 and 2 counts as yes, for example 1 or 3.
    return status != status_no ? outcome::yes : outcome::no;
}

bool file_loader::answer_of(op_t op, const std::string& name, const char* what) {
    switch (run_operation(op, name, as_timeout(timing_.operation))) {
        case outcome::yes:
            return true;
        case outcome::no:
            return false;
        case outcome::busy:
            throw hw::exception(hw::busy, std::string(what) + " " + name + ": the instrument stayed busy");
        case outcome::no_answer:
            break;
    }
    // Only no_answer reaches this throw; busy has already thrown hw::busy.
    throw hw::exception(hw::not_responding, std::string(what) + " " + name + ": no answer on the file endpoint");
}

bool file_loader::do_file_operation(op_t op, const std::string& name, kor::timeout timeout) {
    const outcome o = run_operation(op, name, timeout);
    // Both busy and no_answer give false here without throwing; only busy is logged.
    if (o == outcome::busy) log("file operation " + std::to_string(int(op)) + " on " + name + ": still busy");
    return o == outcome::yes;
}

bool file_loader::file_exists(const std::string& name) { return answer_of(op_t::exists, name, "file exists"); }

bool file_loader::file_open(const std::string& name) { return answer_of(op_t::open, name, "file open"); }

bool file_loader::file_close(const std::string& name) { return answer_of(op_t::close, name, "file close"); }

bool file_loader::file_remove(const std::string& name) {
    // file_exists may throw, and the remove request is sent only after a real yes.
    if (!file_exists(name)) return true;
    return answer_of(op_t::remove, name, "file remove");
}

void file_loader::close_quietly(const std::string& name) noexcept {
    try {
        // With the link down nothing answers: waiting for it would only delay the failure.
        // One try: the write it follows has failed already.
        if (comm_.link_alive() && run_operation(op_t::close, name, as_timeout(timing_.operation), 1) == outcome::yes)
            return;
    } catch (...) {
    }
    log("file close " + name + " after a failure: not confirmed");
}

// Waits in slices of at most 50 ms until the write_piece deadline; with 1500 ms that is up to 30
// slices. A link that is down ends the wait early only if it was seen up at some point, so a link
// down from the start waits out the full deadline.
std::optional<uint8_t> file_loader::wait_piece_answer(bool& link_was_up) {
    kor::semaphore& answered = answered_[slot(op_t::write)];
    const auto deadline = std::chrono::steady_clock::now() + timing_.write_piece;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (answered.wait(as_timeout(std::clamp(left, std::chrono::milliseconds(0), link_check_slice))))
            return status_[slot(op_t::write)].load();
        if (comm_.link_alive())
            link_was_up = true;
        else if (link_was_up)
            return std::nullopt;
        // If 30 ms were left, that slice waited 30 ms and was the last one, so the piece is
        // unanswered.
        if (left <= link_check_slice) return std::nullopt;
    }
}

bool file_loader::file_write(const std::vector<uint8_t>& data, progress_t& progress) {
    kor::lock_guard lock(operation_mutex_);
    if (data.empty()) return true;

    const std::size_t size = data.size();
    kor::semaphore& answered = answered_[slot(op_t::write)];
    // Carried across pieces, so a link seen up during an earlier piece and down during a later one
    // still ends the write.
    bool link_was_up = comm_.link_alive();
    unsigned unanswered = 0;
    for (std::size_t offset = 0; offset < size; offset += piece_size) {
        const std::size_t n = std::min(piece_size, size - offset);
        std::vector<uint8_t> request;
        request.reserve(n + 1);
        request.push_back(uint8_t(op_t::write));
        request.insert(request.end(), data.begin() + std::ptrdiff_t(offset), data.begin() + std::ptrdiff_t(offset + n));

        // Progress is set before each piece from the bytes already sent. For 1000 bytes, the piece
        // at offset 750 sets 75; 100 is set only after the last piece.
        progress.set(uint8_t(std::min<std::size_t>(offset * 100 / size, 100)));
        std::optional<uint8_t> answer;
        // A piece answered "busy" was not stored: it is sent again after the pause.
        for (unsigned attempt = 1;; ++attempt) {
            answered.clear();
            status_[slot(op_t::write)].store(status_no);
            comm_.tx(endpoints::file, request);
            answer = wait_piece_answer(link_was_up);
            // Comparing the optional with busy also breaks on nullopt, so a silent piece is not
            // resent here.
            if (answer != status_busy) break;
            if (attempt == max_attempts) {
                log("file write: the instrument stayed busy at byte " + std::to_string(offset));
                return false;
            }
            std::this_thread::sleep_for(timing_.busy_pause);
        }
        if (!answer) {
            if (link_was_up && !comm_.link_alive()) {
                log("file write: the link went down at byte " + std::to_string(offset));
                return false;
            }
            // A lost answer: the piece counts as written, unless the
            // instrument has stopped answering altogether.
            if (++unanswered >= max_unanswered_pieces) {
                log("file write: " + std::to_string(unanswered) + " pieces in a row unanswered at byte " +
                    std::to_string(offset));
                return false;
            }
            // Moves on to the next piece without resending this one.
            continue;
        }
        unanswered = 0;
        // A refused piece ends the write with false at once; pieces already stored stay in the
        // file.
        if (*answer == status_no) return false;
    }
    progress.set(100);
    return true;
}

bool file_loader::check_crc(const std::string& name, uint32_t crc) {
    KOR_CONTRACT(name.size() < 0xFF);
    const std::vector<uint8_t> request = named_request(op_t::crc, name);

    kor::lock_guard lock(operation_mutex_);
    // Two requests, each waiting up to timing_.crc, so with the defaults up to 40 s pass before
    // not_responding.
    std::optional<crc_answer> got = request_crc(request, "CRC request sent");
    if (!got) got = request_crc(request, "CRC request resent");
    if (!got) {
        log("No response to CRC request");
        throw hw::exception(hw::not_responding, "CRC of " + name + ": no answer on the file endpoint");
    }
    if (got->refused) {
        log("CRC of " + name + " refused: the instrument has no such file");
        return false;
    }
    // Both sides are compared as whole 32-bit values; the answer was assembled least significant
    // byte first.
    const bool valid = got->crc == crc;
    log("crc valid? " + kor::string::to_string_bool(valid));
    return valid;
}

std::optional<file_loader::crc_answer> file_loader::request_crc(const std::vector<uint8_t>& request,
                                                                const char* sent_text) {
    crc_answered_.clear();
    // The fields are reset before the send; the handler overwrites them before it notifies.
    crc_.store(0);
    crc_refused_.store(false);
    comm_.tx(endpoints::file, request);
    log(sent_text);
    if (!crc_answered_.wait(as_timeout(timing_.crc))) return std::nullopt;
    return crc_answer{crc_refused_.load(), crc_.load()};
}

}  // namespace orvel
