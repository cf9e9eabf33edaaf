#include "hw/orvel/internal/capture.h"

#include <algorithm>
#include <concepts>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "features/trs/memory_budget.h"
#include "hw/drivers/driver-libusb/exception.h"
#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"
#include "hw/exception.h"
#include "hw/hostview_capture.h"
#include "hw/keep_alive.h"
#include "hw/orvel/internal/buffer_parser.h"
#include "hw/orvel/internal/capture_limits.h"
#include "kor_cpp/utils/string.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/thread_pool.h"

namespace orvel {

namespace {

// Releases an operation lock that the caller already holds, at scope exit.
class SCOPED_CAPABILITY held_lock {
public:
    explicit held_lock(kor::timed_mutex& m) REQUIRES(m) : m_(m) {}
    ~held_lock() RELEASE() { m_.unlock(); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;

private:
    kor::timed_mutex& m_;
};

// Throws `failure` as an hw::exception with its own code, or code 999
// (unknown) with `context` and its text when it carries none. Bridge and
// USB failures keep their own type.
[[noreturn]] void rethrow_with_code(const std::exception_ptr& failure, const std::string& context) {
    try {
        std::rethrow_exception(failure);
    } catch (const hw::exception&) {
        throw;
    } catch (const d3xx::exception&) {
        throw;
    } catch (const libusb::exception&) {
        throw;
    } catch (const std::exception& e) {
        throw hw::exception(hw::error_code::unknown, context + ": " + e.what());
    } catch (...) {
        throw hw::exception(hw::error_code::unknown, context + ": unknown exception");
    }
}

// A store batch that the capture groups could not write, when they say so.
template <typename Capture>
std::exception_ptr batch_failure_of(Capture& groups) {
    if constexpr (requires(Capture & c) {
                      { c.batch_failure() } -> std::convertible_to<std::exception_ptr>;
                  }) {
        return groups.batch_failure();
    } else {
        return nullptr;
    }
}

// A bridge or USB transfer failed.
bool is_usb_failure(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const d3xx::exception&) {
        return true;
    } catch (const libusb::exception&) {
        return true;
    } catch (...) {
    }
    return false;
}

// What a failure says, for the log.
std::string text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const hw::exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

template <typename Capture>
void check_batches(Capture& groups) {
    if (std::exception_ptr e = batch_failure_of(groups)) rethrow_with_code(e, "capture: writing a store batch");
}

}  // namespace

namespace capture_detail {
// Hands the records of a group's parser to the capture groups, until the
// stores reach the host memory budget: the run then ends, and what its jobs
// still parse would only pass the budget further.
template <typename Capture>
struct forward_to_groups {
    Capture* groups;
    const trs::memory_budget* budget;
    void operator()(stream_record& r, uint8_t group) const {
        if (budget->marked()) [[unlikely]]
            return;
        groups->append(r, group);
    }
};
}  // namespace capture_detail

void check_capture_config(const config& cfg, hw::trigger_mode_t mode) {
    const auto m = uint8_t(mode);
    if (m > 1)
        throw hw::exception(hw::error_code::invalid_argument,
                            "capture: trigger mode " + std::to_string(m) + " is neither 0 nor 1");
    if (cfg.groups.empty()) throw hw::exception(hw::error_code::invalid_config, "capture: no channel group configured");
    if (std::none_of(cfg.groups.begin(), cfg.groups.end(), [](const config::group_t& g) { return g.master != 0; }))
        throw hw::exception(hw::error_code::invalid_config, "capture: no master group configured");
    if (cfg.s_clk == 0) throw hw::exception(hw::error_code::invalid_config, "capture: sampling clock of 0 Hz");
    if (cfg.sampling_depth == 0) throw hw::exception(hw::error_code::invalid_config, "capture: sampling depth of 0");
    if (cfg.sampling_depth > max_sampling_depth)
        throw hw::exception(hw::error_code::invalid_config, "capture: sampling depth " +
                                                                std::to_string(cfg.sampling_depth) + " above " +
                                                                std::to_string(max_sampling_depth));
    if (cfg.post_trig_depth > cfg.sampling_depth)
        throw hw::exception(hw::error_code::invalid_config,
                            "capture: post-trigger depth " + std::to_string(cfg.post_trig_depth) +
                                " above the sampling depth " + std::to_string(cfg.sampling_depth));
}

// The state of one run of do_capture.
template <typename Capture>
class capture<Capture>::run {
public:
    enum class ending { complete, overrun, aborted, memory_budget };

    run(capture& owner, config cfg, std::string serial, hw::trigger_mode_t mode)
        : c_(owner), cfg_(std::move(cfg)), serial_(std::move(serial)), mode_(mode) {}
    ~run() = default;
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    // The whole procedure; returns on success, throws on every other way out.
    void execute();
    // Releases the groups, waits for the parse jobs, stops the workers,
    // flushes what was parsed, trims the stores once streaming has begun and
    // clears the run flag (best effort) after `failure`; never throws and
    // may run more than once.
    void teardown(const std::exception_ptr& failure) noexcept;

    // The stores hold a trimmed, consistent prefix of the capture.
    bool trimmed() const { return trimmed_; }

private:
    using parser_t = buffer_parser<capture_detail::forward_to_groups<Capture>>;

    void prepare();
    void load_instrument();
    void count_down();
    void wait_trigger();
    ending stream();
    // Reads what group n's bridge holds into its write buffer; false when
    // the group is not read in this pass.
    void read_group(std::size_t n, const std::optional<status_t>& st);
    void finish(ending how);
    // Cuts every channel to one common length (see hostview_capture::trim).
    void trim();
    // Clears the run flag unless the link is known to be dead; a failure is
    // logged and returned, never thrown.
    std::exception_ptr stop_instrument() noexcept;

    void submit_parse(std::size_t j);
    // Group j's parse job has ended: what it parsed teaches the group's
    // bytes per sample.
    void account_job(std::size_t j);
    // The bytes group n still needs once its running parse job has ended,
    // with a margin; max_read_bytes while that cannot be told yet.
    uint64_t bytes_still_needed(std::size_t n) const;
    // Below one block the instrument says only "less than a block": a
    // group's request grows while its reads come back full and falls back to
    // the smallest one as soon as a read comes back short. Returns the bytes
    // of the group's last read.
    uint64_t size_small_read(std::size_t j);
    void join_jobs() noexcept;
    void check_parse_failures();
    void check_abort(const char* phase);
    void check_link();
    // While the run flag is set: an instrument that sends no status report,
    // not even when asked, is not responding (its trigger, its memory and
    // its end could never be seen).
    void check_reports(const char* phase);
    // While streaming, the silence rule's second arm (read_group holds the
    // first): a group whose bridge has delivered no byte since the trigger,
    // once the instrument has had the time to acquire the whole capture and
    // no other group is still reading its way to the trigger, has no data to
    // give.
    void check_deliveries();
    // After group n's read was swapped in: whether its bridge delivered.
    void note_delivery(std::size_t n, uint64_t bytes, const std::optional<status_t>& st);
    void keep_alive() { hw::keep_alive::instance().push_unique(serial_); }
    // The status record when it holds a report received after the run flag
    // was set; nothing before that.
    std::optional<status_t> fresh_status() const;
    std::string group_name(std::size_t j) const { return "group " + std::to_string(j); }
    // The samples every aligned group holds (the stores' length once trimmed).
    int64_t samples_kept();

    capture& c_;
    config cfg_;
    const std::string serial_;
    const hw::trigger_mode_t mode_;
    // The process's store budget, whose limit is fixed for this run. Every
    // capture of the process that runs when the stores reach it ends.
    trs::memory_budget::scope budget_{trs::memory_budget::instance()};

    std::size_t groups_count_ = 0;
    int64_t depth_ = 0, post_ = 0, pre_ = 0;
    std::vector<std::shared_ptr<usb_group_t>> usb_;
    std::vector<uint64_t> capacity_;
    std::vector<parser_t> parsers_;

    bool run_flag_may_be_set_ = false;
    bool link_known_dead_ = false;  // no stop is sent over it
    bool trimmed_ = false;
    uint64_t report_epoch_ = 0;
    std::chrono::steady_clock::time_point link_seen_;
    uint64_t reports_seen_ = 0;
    std::chrono::steady_clock::time_point report_seen_;
    bool report_asked_ = false;
    bool streaming_started_ = false;
    bool finished_ = false;  // the run ended successfully: nothing to tear down

    // Parse jobs: one thread per group, so a job that waits for the other
    // groups at the trigger instant never keeps another group's job from running.
    std::optional<kor::thread_pool> pool_;
    std::vector<std::future<void>> jobs_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<uint64_t> requested_;   // bytes asked by the last read of each group
    std::vector<uint64_t> small_read_;  // request of each group below one block
    // Per group, for bytes_still_needed: the bytes in its read buffer (the
    // next job's input) and in its running job, the samples it still needed
    // when that job began (-1 before the trigger), whether the job still has
    // to be accounted, and the samples and bytes of its jobs that ran wholly
    // after the trigger.
    std::vector<uint64_t> next_job_bytes_, job_bytes_;
    std::vector<int64_t> job_start_need_;
    std::vector<char> job_unaccounted_;
    std::vector<int64_t> measured_samples_;
    std::vector<uint64_t> measured_bytes_;
    // Per group: since when its bridge has delivered nothing while its
    // memory holds a block (none while it delivers or holds less).
    std::vector<std::optional<std::chrono::steady_clock::time_point>> starved_since_;
    // Per group: its bridge has delivered a byte since the trigger.
    std::vector<char> delivered_;
    // When the host saw the trigger, and how long after it a bridge that has
    // delivered nothing is silent in fault (the capture's duration at the
    // sampling clock and the margin timing.no_data), in milliseconds.
    std::chrono::steady_clock::time_point triggered_at_;
    double silence_bound_ms_ = 0;
    kor::semaphore jobs_done_{0, 1};
    kor::mutex failures_mutex_;
    std::vector<std::exception_ptr> failures_ GUARDED_BY(failures_mutex_);
};

template <typename Capture>
void capture<Capture>::run::execute() {
    prepare();
    load_instrument();
    count_down();
    wait_trigger();

    c_.triggered_ = true;
    if (mode_ == hw::trigger_mode_t::reset_after_trigger) c_.groups_.reset(pre_, 1.0 / double(cfg_.s_clk), post_);
    c_.status_.set(hw::status::triggered);

    streaming_started_ = true;
    finish(stream());
}

template <typename Capture>
void capture<Capture>::run::prepare() {
    groups_count_ = cfg_.groups.size();
    for (std::size_t j = 0; j < groups_count_; ++j) usb_.push_back(c_.comm_.usb_group(j));
    // The first pass parses the read buffers: a run that ended early (a
    // failed read, an abort) may have left its last block there.
    for (const auto& g : usb_) g->clear_buffers();
    // Read once: a parse job waiting for the trigger instant holds the read
    // buffer's lock, which capacity() takes too.
    for (const auto& g : usb_) capacity_.push_back(g->capacity());

    depth_ = int64_t(cfg_.sampling_depth);
    post_ = int64_t(cfg_.post_trig_depth);
    // At least a tenth of the capture lies before the trigger.
    if (post_ == depth_) post_ = int64_t(double(depth_) * 0.9);
    pre_ = depth_ - post_;
    cfg_.post_trig_depth = uint64_t(post_);

    parsers_.reserve(groups_count_);
    for (std::size_t j = 0; j < groups_count_; ++j)
        parsers_.emplace_back(uint8_t(j),
                              capture_detail::forward_to_groups<Capture>{&c_.groups_, &trs::memory_budget::instance()});
    done_ = std::make_unique<std::atomic<bool>[]>(groups_count_);
    requested_.assign(groups_count_, 0);
    small_read_.assign(groups_count_, min_read_bytes);
    next_job_bytes_.assign(groups_count_, 0);
    job_bytes_.assign(groups_count_, 0);
    job_start_need_.assign(groups_count_, -1);
    job_unaccounted_.assign(groups_count_, 0);
    measured_samples_.assign(groups_count_, 0);
    measured_bytes_.assign(groups_count_, 0);
    starved_since_.assign(groups_count_, std::nullopt);
    delivered_.assign(groups_count_, 0);
    // Double: a deep capture at a slow clock lasts longer than 64-bit
    // milliseconds can say after the multiplication.
    silence_bound_ms_ = double(depth_) * 1000.0 / double(cfg_.s_clk) + double(c_.timing_.no_data.count());
    jobs_.resize(groups_count_);
    {
        kor::lock_guard lock(failures_mutex_);
        failures_.assign(groups_count_, nullptr);
    }

    if (mode_ == hw::trigger_mode_t::reset_before_arming) c_.groups_.reset(pre_, 1.0 / double(cfg_.s_clk), post_);
}

template <typename Capture>
void capture<Capture>::run::load_instrument() {
    // An abort is seen between two commands: it waits for the one in flight only.
    constexpr const char* loading = "while the configuration was loading";
    check_abort("before the configuration was sent");
    for (std::size_t j = 0; j < groups_count_; ++j) {
        const auto& trigger = cfg_.groups[j].trigger;
        c_.trigger_loader_.send_to_device(0, uint8_t(j), trigger.flex[0].tmp_loading_vector);
        check_abort(loading);
        c_.trigger_loader_.send_to_device(1, uint8_t(j), trigger.flex[1].tmp_loading_vector);
        check_abort(loading);
    }
    c_.config_loader_.set_run_flag(false);
    check_abort(loading);
    c_.config_loader_.send_to_device(cfg_);
    if (c_.abort_request_.wait(uint32_t(c_.timing_.config_settle.count())))
        throw hw::exception(hw::error_code::aborted, std::string("capture: aborted ") + loading);
    c_.config_done_ = true;
    run_flag_may_be_set_ = true;
    c_.config_loader_.set_run_flag(true);
    // set_run_flag returns once the acknowledgement (of the first copy or
    // the resend) has arrived.
    c_.armed_ = true;
    // Reports the instrument sent before it took the run flag arrive before
    // its acknowledgement: only later ones speak of this run.
    report_epoch_ = c_.reports_.reports_received();
    link_seen_ = std::chrono::steady_clock::now();
    reports_seen_ = report_epoch_;
    report_seen_ = link_seen_;
}

template <typename Capture>
void capture<Capture>::run::count_down() {
    const auto step_ms = int64_t(c_.timing_.step.count());
    int64_t t = pre_ * 1000 / int64_t(cfg_.s_clk) + step_ms;
    for (;;) {
        if (c_.abort_request_.wait(uint32_t(step_ms)))
            throw hw::exception(hw::error_code::aborted, "capture: aborted during the pre-trigger countdown");
        check_link();
        check_reports("during the pre-trigger countdown");
        c_.status_.set(hw::status::preparing,
                       "Pre-trigger buffering (" + kor::string::to_string_double(double(t) / 1000.0, 1) + "s)");
        keep_alive();
        if (t < step_ms) break;
        t -= step_ms;
    }
}

template <typename Capture>
void capture<Capture>::run::wait_trigger() {
    c_.status_.set(hw::status::waiting_trigger);
    for (;;) {
        keep_alive();
        if (const auto st = fresh_status(); st && !st->groups.empty() && st->groups[0].trig_seen) return;
        c_.status_changed_.wait(uint32_t(c_.timing_.step.count()));
        check_abort("while waiting for the trigger");
        check_link();
        check_reports("while waiting for the trigger");
    }
}

template <typename Capture>
typename capture<Capture>::run::ending capture<Capture>::run::stream() {
    pool_.emplace(groups_count_);
    triggered_at_ = std::chrono::steady_clock::now();
    std::vector<char> submitted(groups_count_, 1);
    for (std::size_t j = 0; j < groups_count_; ++j) done_[j] = true;

    for (;;) {
        keep_alive();
        if (c_.abort_request_.wait(0)) return ending::aborted;
        // Before more is read: the stores grow by what this pass parses.
        if (trs::memory_budget::instance().reached()) return ending::memory_budget;
        check_link();
        check_reports("while streaming");
        check_parse_failures();

        // Parse what the last reads delivered while the next reads run. A
        // group that has its depth drops every further record: its bytes are
        // not parsed.
        for (std::size_t j = 0; j < groups_count_; ++j)
            if (submitted[j] && !c_.groups_.at_depth(uint8_t(j))) submit_parse(j);

        bool all_full = c_.groups_.ready();
        const std::optional<status_t> st = fresh_status();
        for (std::size_t n = 0; n < groups_count_; ++n) {
            if (!submitted[n]) {
                all_full = false;
                continue;
            }
            if (c_.groups_.at_depth(uint8_t(n))) {
                usb_[n]->clear_write_buffer();  // the group has its depth: further data is not wanted
                continue;
            }
            all_full = false;
            // An abort waits for one read at most, not for a whole pass.
            if (c_.abort_request_.wait(0)) return ending::aborted;
            read_group(n, st);
        }
        std::fill(submitted.begin(), submitted.end(), 0);

        // Without a job running (every group has its depth) nothing would
        // wake the wait.
        const bool job_running =
            std::any_of(done_.get(), done_.get() + groups_count_, [](const std::atomic<bool>& d) { return !d.load(); });
        if (!job_running || jobs_done_.wait(uint32_t(c_.timing_.step.count()))) {
            for (std::size_t n = 0; n < groups_count_; ++n) {
                if (!done_[n].load(std::memory_order_acquire)) continue;
                account_job(n);
                submitted[n] = 1;
                usb_[n]->swap_buffers();  // what was just read is the next parse input
                next_job_bytes_[n] = size_small_read(n);
                note_delivery(n, next_job_bytes_[n], st);
            }
        }
        check_deliveries();

        const int64_t samples = c_.groups_.captured_post_trig_depth();
        c_.post_trig_samples_ = samples;
        if (c_.groups_.ready() && !c_.streaming_reported_.exchange(true)) c_.status_.set(hw::status::streaming);
        c_.groups_.flush_outdated(flush_outdated_ms);
        const int64_t percent = post_ > 0 ? std::min<int64_t>(100, samples * 100 / post_) : 100;
        c_.progress_.set(uint8_t(std::max<int64_t>(0, percent)));
        check_batches(c_.groups_);

        if (samples > post_ || c_.overrun_ || all_full) {
            c_.groups_.flush();
            c_.message("Capture done, post_trig_samples = " + std::to_string(samples) + "Overrun?" +
                       kor::string::to_string_bool(c_.overrun_) + " Stopping capture");
            return c_.overrun_ ? ending::overrun : ending::complete;
        }
    }
}

template <typename Capture>
void capture<Capture>::run::read_group(std::size_t n, const std::optional<status_t>& st) {
    const bool have = st && n < st->groups.size();
    const uint64_t blocks = have ? st->groups[n].data_blocks : 0;
    const bool overflow = have && st->groups[n].mem_overflow;
    if (overflow && blocks == 0) {
        c_.overrun_ = true;
        return;
    }
    if (starved_since_[n] && std::chrono::steady_clock::now() - *starved_since_[n] > c_.timing_.no_data)
        throw hw::exception(hw::error_code::no_data, "capture: the USB3 bridge of " + group_name(n) +
                                                         " delivered nothing for more than " +
                                                         std::to_string(c_.timing_.no_data.count()) + " ms while " +
                                                         std::to_string(blocks) + " blocks of its memory waited");
    // Never more than the group still needs: what is read past its depth
    // is dropped. A short estimate only costs another read in a later pass.
    const uint64_t wanted = std::min({blocks != 0 ? blocks * data_block_bytes : small_read_[n], capacity_[n],
                                      max_read_bytes, bytes_still_needed(n)});
    const d3xx::err e = usb_[n]->dump_to_buffer(wanted, c_.timing_.read_timeout_ms);
    requested_[n] = wanted;
    if (e != FT_OK && e != FT_TIMEOUT)
        throw d3xx::exception(
            e, "capture: reading the USB3 bridge of " + group_name(n) + " failed with status " + std::to_string(e));
}

template <typename Capture>
void capture<Capture>::run::note_delivery(std::size_t n, uint64_t bytes, const std::optional<status_t>& st) {
    const uint64_t blocks = st && n < st->groups.size() ? st->groups[n].data_blocks : 0;
    if (bytes != 0) delivered_[n] = 1;
    // Below a block the instrument may legitimately hold back a packet for
    // hours (an idle line at a low clock): only a bridge that leaves a
    // whole block unread is starved.
    if (bytes != 0 || blocks == 0)
        starved_since_[n].reset();
    else if (!starved_since_[n])
        starved_since_[n] = std::chrono::steady_clock::now();
}

template <typename Capture>
void capture<Capture>::run::check_deliveries() {
    // Every group's stream carries the trigger mark from the trigger on, and
    // the instrument reported the trigger: a bridge that has delivered none
    // of it once the whole capture has been acquired leaves data unread,
    // however sparse the signals (an idle line holds back the packets after
    // the mark, never the mark). Before that, a slow capture may
    // legitimately have sent nothing yet.
    const double since_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - triggered_at_).count();
    if (since_ms <= silence_bound_ms_) return;
    for (std::size_t n = 0; n < groups_count_; ++n) {
        if (delivered_[n] || c_.groups_.at_depth(uint8_t(n))) continue;
        // A group still reading its way to the trigger mark shows a host
        // that is behind, not a silent bridge: wait for it.
        bool others_past_trigger = true;
        for (std::size_t m = 0; m < groups_count_ && others_past_trigger; ++m)
            if (m != n && delivered_[m] && !c_.groups_.group_trigged(uint8_t(m))) others_past_trigger = false;
        if (!others_past_trigger) continue;
        throw hw::exception(
            hw::error_code::no_data,
            "capture: the USB3 bridge of " + group_name(n) + " delivered nothing in the " +
                std::to_string(int64_t(since_ms)) + " ms since the trigger (the capture lasts " +
                kor::string::to_string_double(silence_bound_ms_ - double(c_.timing_.no_data.count()), 1) +
                " ms at its sampling clock)");
    }
}

template <typename Capture>
void capture<Capture>::run::finish(ending how) {
    // A group may still wait for the trigger instant of a group that will
    // never report it: release them before waiting for their jobs.
    if (how != ending::complete) c_.groups_.abort();
    c_.message("cleaning thread pool");
    join_jobs();
    c_.message("thread pool cleaned");
    pool_.reset();
    check_parse_failures();
    // Done means every parsed sample is in the stores.
    c_.groups_.flush();
    check_batches(c_.groups_);
    if (how == ending::overrun) {
        c_.progress_.set(0);
        c_.status_.set(hw::status::preparing, "memory overflow occured. Cleaning up invalid data...");
    }
    const uint64_t held = trs::memory_budget::instance().used();
    if (how == ending::memory_budget)
        c_.status_.set(hw::status::preparing, "host memory budget reached. Cutting the capture to a common length...");
    // The data is final before the instrument is told to stop, which may
    // take its time or fail.
    trim();
    const std::exception_ptr stop_failure = stop_instrument();

    if (how == ending::overrun)
        throw hw::exception(hw::error_code::no_data, "capture: the sample memory of the instrument overflowed");
    if (how == ending::memory_budget) {
        const auto mib = [](uint64_t bytes) { return kor::string::to_string_double(double(bytes) / 1048576.0, 1); };
        throw hw::exception(hw::error_code::memory_budget_reached,
                            "capture: the host memory budget of " + mib(budget_.limit()) +
                                " MiB for the transition stores was reached (they held " + mib(held) + " MiB): " +
                                std::to_string(samples_kept()) + " samples kept of " + std::to_string(depth_));
    }
    if (how == ending::aborted || c_.abort_request_.wait(0))
        throw hw::exception(hw::error_code::aborted, "capture: aborted while streaming");
    // With all of its data in, the capture's one failure is the instrument's
    // silence about the stop: it may still be sampling.
    if (stop_failure) rethrow_with_code(stop_failure, "capture: stopping the instrument");
    finished_ = true;
}

template <typename Capture>
int64_t capture<Capture>::run::samples_kept() {
    int64_t n = -1;
    for (std::size_t j = 0; j < groups_count_; ++j) {
        auto& g = c_.groups_.group(uint8_t(j));
        if (g.aligned()) n = n < 0 ? g.get_total_depth() : std::min(n, g.get_total_depth());
    }
    return std::max<int64_t>(n, 0);
}

template <typename Capture>
void capture<Capture>::run::trim() {
    c_.groups_.trim();
    // From here on the count is what the stores hold after the trigger: the
    // groups' counts may include a last record past the depth, or lag what a
    // parse job forwarded after the last pass.
    c_.post_trig_samples_ = c_.groups_.held_post_trig_depth();
    trimmed_ = true;
}

template <typename Capture>
std::exception_ptr capture<Capture>::run::stop_instrument() noexcept {
    run_flag_may_be_set_ = false;  // one try: a stop that failed is not sent again
    try {
        if (link_known_dead_ || !c_.comm_.link_alive())
            throw hw::exception(hw::error_code::not_responding, "capture: the command link of " + serial_ +
                                                                    " is down: the instrument was not told to stop");
        c_.config_loader_.set_run_flag(false);
        return nullptr;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            c_.message("capture: stopping the instrument failed: " + text_of(failure));
        } catch (...) {
            // The log must not hide the failure.
        }
        return failure;
    }
}

template <typename Capture>
void capture<Capture>::run::teardown(const std::exception_ptr& failure) noexcept {
    if (finished_) return;
    try {
        c_.groups_.abort();
    } catch (...) {
        // Releasing the groups runs the trigger callback when some group
        // reported; its failure must not keep the jobs from being released.
    }
    join_jobs();
    if (pool_) {
        pool_.reset();
        try {
            c_.groups_.flush();
        } catch (...) {
            // The failure that ends the run is already on its way out.
        }
    }
    if (streaming_started_ && !trimmed_) {
        try {
            trim();
        } catch (...) {
            // Without a trim the stores are not a consistent prefix:
            // capture_done stays clear.
        }
    }
    if (run_flag_may_be_set_) {
        // A failed bridge or USB transfer may be the instrument leaving the
        // bus; its command link says so within a poll of the listener. Give
        // it one step, so that no stop goes out over a link that is gone.
        if (is_usb_failure(failure)) {
            const auto until = std::chrono::steady_clock::now() + c_.timing_.step;
            while (c_.comm_.link_alive() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop_instrument();
    }
}

template <typename Capture>
void capture<Capture>::run::account_job(std::size_t j) {
    if (!job_unaccounted_[j]) return;
    job_unaccounted_[j] = 0;
    // A job that began before the trigger also parsed history, and one that
    // reached the depth stopped counting: both would make the group look
    // denser than it is.
    if (job_start_need_[j] < 0 || c_.groups_.at_depth(uint8_t(j))) return;
    measured_samples_[j] += job_start_need_[j] - c_.groups_.samples_to_depth(uint8_t(j));
    measured_bytes_[j] += job_bytes_[j];
}

template <typename Capture>
uint64_t capture<Capture>::run::bytes_still_needed(std::size_t n) const {
    if (measured_samples_[n] <= 0 || measured_bytes_[n] == 0) return max_read_bytes;
    // The running job's input yields samples at the group's rate too: the
    // need is counted from that job's start, less its bytes.
    const bool running = job_unaccounted_[n] != 0;
    const int64_t samples = running ? job_start_need_[n] : c_.groups_.samples_to_depth(uint8_t(n));
    const double bytes_per_sample = double(measured_bytes_[n]) / double(measured_samples_[n]);
    // A quarter more and a small read's worth: a group whose signals grow
    // busier near the end then seldom needs one more pass.
    const double needed = double(std::max<int64_t>(0, samples)) * bytes_per_sample * 1.25 -
                          double(running ? job_bytes_[n] : 0) + double(min_read_bytes);
    if (needed >= double(max_read_bytes)) return max_read_bytes;
    return std::max(min_read_bytes, uint64_t(std::max(0.0, needed)));
}

template <typename Capture>
void capture<Capture>::run::submit_parse(std::size_t j) {
    job_start_need_[j] = c_.groups_.samples_to_depth(uint8_t(j));
    job_bytes_[j] = next_job_bytes_[j];
    job_unaccounted_[j] = 1;
    done_[j].store(false, std::memory_order_relaxed);
    jobs_[j] = pool_->submit([this, j] {
        try {
            usb_[j]->with_read_buffer([this, j](std::span<const uint8_t> bytes) { parsers_[j].parse(bytes); });
        } catch (...) {
            kor::lock_guard lock(failures_mutex_);
            if (!failures_[j]) failures_[j] = std::current_exception();
        }
        done_[j].store(true, std::memory_order_release);
        jobs_done_.notify();
    });
}

template <typename Capture>
uint64_t capture<Capture>::run::size_small_read(std::size_t j) {
    // The buffer swapped in holds the group's last read; its job has ended,
    // so the read side is free.
    const uint64_t got = usb_[j]->with_read_buffer([](std::span<const uint8_t> b) { return uint64_t(b.size()); });
    if (got < requested_[j])
        small_read_[j] = min_read_bytes;
    else if (requested_[j] == small_read_[j])
        small_read_[j] = std::min(small_read_[j] * 2, max_read_bytes);
    return got;
}

template <typename Capture>
void capture<Capture>::run::join_jobs() noexcept {
    for (auto& job : jobs_)
        if (job.valid()) job.wait();
}

template <typename Capture>
void capture<Capture>::run::check_parse_failures() {
    std::exception_ptr failure;
    std::size_t group = 0;
    {
        kor::lock_guard lock(failures_mutex_);
        for (std::size_t j = 0; j < failures_.size() && !failure; ++j)
            if (failures_[j]) {
                failure = failures_[j];
                group = j;
            }
    }
    if (failure) rethrow_with_code(failure, "capture: parsing the stream of " + group_name(group));
}

template <typename Capture>
void capture<Capture>::run::check_abort(const char* phase) {
    if (c_.abort_request_.wait(0))
        throw hw::exception(hw::error_code::aborted, std::string("capture: aborted ") + phase);
}

template <typename Capture>
void capture<Capture>::run::check_link() {
    const auto now = std::chrono::steady_clock::now();
    if (c_.comm_.link_alive()) {
        link_seen_ = now;
        return;
    }
    if (now - link_seen_ > c_.timing_.link_dead) {
        link_known_dead_ = true;
        throw hw::exception(hw::error_code::not_responding, "capture: the command link of " + serial_ +
                                                                " has been down for more than " +
                                                                std::to_string(c_.timing_.link_dead.count()) + " ms");
    }
}

template <typename Capture>
void capture<Capture>::run::check_reports(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    if (const uint64_t n = c_.reports_.reports_received(); n != reports_seen_) {
        reports_seen_ = n;
        report_seen_ = now;
        report_asked_ = false;
        return;
    }
    const auto quiet = c_.timing_.report_quiet;
    if (now - report_seen_ > 2 * quiet) {
        link_known_dead_ = true;  // not even a request was answered
        throw hw::exception(hw::error_code::not_responding, "capture: no status report from " + serial_ +
                                                                " for more than " + std::to_string(2 * quiet.count()) +
                                                                " ms " + phase);
    }
    if (now - report_seen_ > quiet && !report_asked_) {
        report_asked_ = true;
        c_.reports_.ask_for_report();
    }
}

template <typename Capture>
std::optional<status_t> capture<Capture>::run::fresh_status() const {
    if (c_.reports_.reports_received() <= report_epoch_) return std::nullopt;
    return c_.dev_status_.snapshot();
}

// ---- capture ---------------------------------------------------------------

template <typename Capture>
capture<Capture>::capture(communication& comm, config_loader& loader, Capture& groups, status_t& dev_status,
                          kor::semaphore& status_changed, kor::timed_mutex& busy, hw::status& status,
                          progress_t& progress, message_sink_t message_sink, status_getter& reports,
                          kor::thread_exception* failure_slot, capture_timing timing)
    : comm_(comm),
      config_loader_(loader),
      groups_(groups),
      dev_status_(dev_status),
      status_changed_(status_changed),
      busy_(busy),
      status_(status),
      progress_(progress),
      trigger_loader_(comm),
      message_sink_(std::move(message_sink)),
      reports_(reports),
      failure_slot_(failure_slot),
      timing_(timing) {}

template <typename Capture>
capture<Capture>::~capture() = default;

template <typename Capture>
void capture<Capture>::reset(hw::trigger_mode_t mode) {
    if (mode == hw::trigger_mode_t::reset_before_arming) groups_.clear();
    progress_.set(0);
    status_.set(hw::status::preparing);
    abort_request_.clear();
    config_done_ = false;
    armed_ = false;
    capture_done_ = false;
    streaming_reported_ = false;
    triggered_ = false;
    overrun_ = false;
    post_trig_samples_ = 0;
}

template <typename Capture>
void capture<Capture>::message(std::string text) const {
    if (message_sink_) message_sink_(std::move(text));
}

template <typename Capture>
void capture<Capture>::store_failure() const noexcept {
    if (failure_slot_) failure_slot_->capture_exception();
}

template <typename Capture>
void capture<Capture>::do_capture(config cfg, std::string serial, hw::trigger_mode_t mode) {
    running_ = true;
    struct not_running {
        std::atomic<bool>& flag;
        ~not_running() { flag = false; }
    } running_guard{running_};

    try {
        check_capture_config(cfg, mode);
        if (!busy_.try_lock_for(timing_.busy_wait))
            throw hw::exception(hw::error_code::busy, "capture: another operation holds the instrument");
    } catch (...) {
        store_failure();
        status_.set(hw::status::idle);
        throw;
    }
    held_lock busy(busy_);  // released last, after the outcome is visible

    run r(*this, std::move(cfg), std::move(serial), mode);
    try {
        try {
            r.execute();
        } catch (...) {
            rethrow_with_code(std::current_exception(), "capture");
        }
    } catch (...) {
        r.teardown(std::current_exception());
        store_failure();
        if (r.trimmed()) capture_done_ = true;
        status_.set(hw::status::idle);
        throw;
    }
    status_.set(hw::status::idle);
    capture_done_ = true;
}

template class capture<hw::hostview_capture<hw::logic_trs<uint64_t, uint32_t>>>;

}  // namespace orvel
