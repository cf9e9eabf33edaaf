#include "hw/orvel/core.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "hw/drivers/driver-libusb/device.h"
#include "hw/drivers/ftdi-d3xx/exception.h"
#include "hw/exception.h"
#include "hw/hostview_capture.h"
#include "hw/orvel/bridge_pairing.h"
#include "kor_cpp/utils/msleep.h"

namespace orvel {

namespace {

// Releases an operation lock that the caller already holds, at scope exit.
class SCOPED_CAPABILITY held_busy {
public:
    explicit held_busy(kor::timed_mutex& m) REQUIRES(m) : m_(m) {}
    ~held_busy() RELEASE() { m_.unlock(); }
    held_busy(const held_busy&) = delete;
    held_busy& operator=(const held_busy&) = delete;

private:
    kor::timed_mutex& m_;
};

config default_device_config(const capabilities& caps) { return make_default_config(caps.groups_count); }

std::string engine_name(std::size_t e, std::size_t group) {
    return "engine " + std::to_string(e) + " of group " + std::to_string(group);
}

// Both engines in the flexible mode keep 5 % (at most 10000 samples) before
// the trigger; the arithmetic is signed and the result stays within the depth.
uint64_t flexible_post_depth(uint64_t depth) {
    if (depth > uint64_t(std::numeric_limits<int64_t>::max())) return depth;
    const auto d = int64_t(depth);
    const int64_t post = std::max(int64_t(double(d) * 0.95), d - 10000);
    return uint64_t(std::clamp<int64_t>(post, 0, d));
}

}  // namespace

template <typename Capture>
core<Capture>::core(Capture& capture, trs::manager& manager, kor::semaphore& status_changed, hw::model_t model,
                    message_sink_t message_sink, std::atomic<hw::trigger_mode_t>& trigger_mode, core_timing timing)
    : status_changed_(status_changed),
      message_sink_(std::move(message_sink)),
      model_(model),
      timing_(timing),
      status_(status_changed),
      bulk_(driver_, bulk_interface, bulk_ep_out, bulk_ep_in),
      caps_(model),
      comm_(bulk_, message_sink_),
      oci_loader_(comm_, caps_),
      dev_status_(caps_.groups_count),
      device_config_(default_device_config(caps_)),
      engines_{fxt::core(model), fxt::core(model)},
      trigger_mode_(trigger_mode),
      fpga_(port_),
      oci_regs_(port_),
      getter_(comm_, message_sink_, dev_status_, status_changed, fpga_version_, mcu_version_, timing.startup_pause),
      loader_(comm_),
      progress_(&status_changed),
      capture_proc_(comm_, loader_, capture, dev_status_, status_changed, busy_, status_, progress_, message_sink_,
                    getter_, &thread_error_, timing.capture),
      updater_(driver_, comm_, message_sink_, getter_, dev_status_, busy_, status_, progress_),
      oci_cfg_(caps_, device_config_, loader_, oci_loader_, getter_, manager),
      oci_callbacks_(make_locked_callbacks(oci_cfg_.get_callbacks())) {}

template <typename Capture>
core<Capture>::~core() {
    std::list<worker> workers;
    {
        kor::lock_guard lock(threads_mutex_);
        stopping_ = true;
        if (capture_active_) {
            abort_requested_ = true;
            capture_proc_.abort();
        }
    }
    threads_changed_.notify_all();
    // No new thread starts from here on; a close thread still waiting for the
    // capture is woken when the capture thread ends.
    for (;;) {
        {
            kor::lock_guard lock(threads_mutex_);
            if (workers_.empty()) break;
            workers.splice(workers.end(), workers_);
        }
        for (auto& w : workers)
            if (w.thread.joinable()) w.thread.join();
        workers.clear();
    }
}

// ---- threads -----------------------------------------------------------------

template <typename Capture>
template <typename F>
void core<Capture>::launch(job_kind kind, F body) {
    if (stopping_) throw hw::exception(hw::error_code::busy, "device core: being destroyed, no new operation starts");
    reap_finished();
    workers_.emplace_back();
    const auto self = std::prev(workers_.end());
    self->kind = kind;
    try {
        self->thread = std::thread([this, self, kind, body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                thread_error_.capture_exception();
                status_changed_.notify();
            }
            thread_end(self, kind);
        });
    } catch (...) {
        workers_.erase(self);
        throw;
    }
    if (kind == job_kind::capture) capture_active_ = true;
    if (kind == job_kind::close) ++closes_pending_;
}

template <typename Capture>
void core<Capture>::reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        // A finished thread only has to return from its body: a short join.
        if (it->thread.joinable()) it->thread.join();
        it = workers_.erase(it);
    }
}

template <typename Capture>
void core<Capture>::thread_end(typename std::list<worker>::iterator self, job_kind kind) {
    {
        kor::lock_guard lock(threads_mutex_);
        self->finished = true;
        if (kind == job_kind::capture) capture_active_ = false;
        if (kind == job_kind::close) --closes_pending_;
    }
    threads_changed_.notify_all();
}

template <typename Capture>
bool core<Capture>::job_running(job_kind kind) const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [kind](const worker& w) { return w.kind == kind && !w.finished; });
}

template <typename Capture>
void core<Capture>::refuse_while_busy(const char* what) const {
    if (job_running(job_kind::firmware))
        throw hw::exception(hw::error_code::busy,
                            std::string(what) + ": a firmware update or serial-number change is running");
    if (capture_active_)
        throw hw::exception(hw::error_code::busy, std::string(what) + ": a capture is pending or running");
    if (closes_pending_ != 0)
        throw hw::exception(hw::error_code::busy, std::string(what) + ": the instrument is being closed");
}

template <typename Capture>
bool core<Capture>::capture_pending() const {
    kor::lock_guard lock(threads_mutex_);
    return capture_active_;
}

// ---- open and close ------------------------------------------------------------

template <typename Capture>
void core<Capture>::open(const std::string& serial) {
    if (hw::get_model(serial) != model())
        throw hw::exception(hw::error_code::invalid_serial,
                            "open: serial number " + serial + " belongs to another model than this device's");
    thread_error_.clear();
    status_.set(hw::status::preparing);
    uint64_t closes = 0;
    try {
        closes = wait_for_pending_closes(serial);
    } catch (...) {
        status_.set(hw::status::idle);
        throw;
    }
    if (!busy_.try_lock_for(timing_.open_lock)) {
        status_.set(hw::status::idle);
        throw hw::exception(hw::error_code::busy, "open: another operation holds the device");
    }
    held_busy hold(busy_);
    d3xx::err result = 0;
    std::string shortfall;
    try {
        result = open_locked(serial, closes, shortfall);
    } catch (...) {
        status_.set(hw::status::idle);
        throw;
    }
    status_.set(hw::status::preparing, "Device ready");
    if (result != 0)
        throw d3xx::exception(result, "open: the USB3 bridges of " + serial + " are not up after " +
                                          std::to_string(recovery_trials) + " recovery trials (status " +
                                          std::to_string(result) + (shortfall.empty() ? "" : ": " + shortfall) + ")");
}

template <typename Capture>
uint64_t core<Capture>::wait_for_pending_closes(const std::string& serial) {
    // A close thread that has not yet taken the operation lock would
    // otherwise close the instrument right after this open reports it ready.
    kor::unique_lock lock(threads_mutex_);
    const uint64_t closes = close_requests_.load();
    const auto deadline = std::chrono::steady_clock::now() + timing_.close_end_wait;
    while (closes_pending_ != 0 && close_requests_.load() == closes)
        if (threads_changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    if (close_requests_.load() != closes)
        throw hw::exception(hw::error_code::aborted, "open: " + serial + " was closed while it was being opened");
    if (closes_pending_ != 0)
        throw hw::exception(hw::error_code::busy, "open: a close of this device is still in progress after " +
                                                      std::to_string(timing_.close_end_wait.count()) + " ms");
    return closes;
}

template <typename Capture>
d3xx::err core<Capture>::open_locked(const std::string& serial, uint64_t closes, std::string& shortfall) {
    // A close requested from now on, or the instrument leaving the bus, cuts
    // the open short: it must not report an instrument it no longer holds.
    const std::function<bool()> cut_short = [this, closes] {
        return close_requests_.load() != closes || !driver_.is_open();
    };
    status_.set(hw::status::preparing, "Waiting for device startup");
    const std::string current = this->serial();
    if (!current.empty() && current != serial)
        throw hw::exception(hw::error_code::busy, "open: instrument " + current +
                                                      " is open on this device; close it before opening " + serial);
    if (!driver_.is_open()) {
        // Bridges of an earlier connection are stale once the link is opened anew.
        comm_.clear_usb3();
        libusb::device d;
        d.serial = serial;
        d.vid = vendor_id;
        d.pid = product_id;
        if (!driver_.open(d))
            throw hw::exception(hw::error_code::device_not_found,
                                "open: no instrument with serial number " + serial + " is attached");
        set_serial(serial);
    }
    getter_.wait_for_startup(serial, timing_.startup_timeout_ms, cut_short);
    if (cut_short()) give_up_open(serial, closes);

    std::string refusal;
    d3xx::err result = open_bridges(refusal, shortfall);
    for (unsigned trial = 1; result != 0 && refusal.empty() && trial <= recovery_trials; ++trial) {
        status_.set(hw::status::preparing, "Recovering USB3 connection - trial " + std::to_string(trial));
        comm_.clear_usb3();
        if (!kor::sleep_unless(timing_.recovery_pause, cut_short)) give_up_open(serial, closes);
        loader_.reset_ftdi(false);
        if (!kor::sleep_unless(timing_.recovery_reset, cut_short)) give_up_open(serial, closes);
        loader_.reset_ftdi(true);
        if (!kor::sleep_unless(timing_.recovery_settle, cut_short)) give_up_open(serial, closes);
        result = open_bridges(refusal, shortfall);
    }
    // The bridges may have been opened after a close released them.
    if (cut_short()) give_up_open(serial, closes);
    if (!refusal.empty()) {
        // Another instrument's samples must never reach this handle: nothing is kept.
        comm_.clear_usb3();
        driver_.close();
        set_serial({});
        throw hw::exception(hw::error_code::device_not_found, "open: " + refusal);
    }
    return result;
}

template <typename Capture>
d3xx::err core<Capture>::open_bridges(std::string& refusal, std::string& shortfall) {
    refusal.clear();
    shortfall.clear();
    std::vector<attached_link> links;
    for (const libusb::device& d :
         driver_.list_devices(vendor_id, product_id, std::string(hw::product_codes::family))) {
        attached_link link{d.serial, d.ports, 0};
        try {
            if (const hw::model_profile* p = hw::find_profile(hw::get_model(d.serial))) link.groups = p->groups;
        } catch (const hw::exception&) {
            // A serial of no model: it pairs with nothing, so the pairing is refused.
        }
        links.push_back(std::move(link));
    }
    std::vector<listed_bridge> bridges;
    for (const auto& b : d3xx::ft245::list_bridges(communication::bridge_description))
        bridges.push_back({b.serial, b.location});
    static const std::vector<std::string> group_serials(communication::bridge_serials.begin(),
                                                        communication::bridge_serials.end());
    const bridge_choice choice = pair_bridges(links, serial(), group_serials, bridges);
    if (choice.incomplete) {
        shortfall = choice.refusal;
        return FT_DEVICE_NOT_FOUND;
    }
    if (!choice.refusal.empty()) {
        refusal = choice.refusal;
        return FT_DEVICE_NOT_FOUND;
    }
    return comm_.create_usb3(caps_.groups_count, choice.locations);
}

template <typename Capture>
void core<Capture>::give_up_open(const std::string& serial, uint64_t closes) {
    comm_.clear_usb3();
    if (close_requests_.load() != closes)
        throw hw::exception(hw::error_code::aborted, "open: " + serial + " was closed while it was being opened");
    // The link dropped the instrument: nothing of it is kept.
    driver_.close();
    set_serial({});
    throw hw::exception(hw::error_code::device_not_found,
                        "open: " + serial + " left the bus while it was being opened");
}

template <typename Capture>
void core<Capture>::close() {
    kor::lock_guard lock(threads_mutex_);
    ++close_requests_;
    launch(job_kind::close, [this] { close_sequence(); });
}

template <typename Capture>
void core<Capture>::reboot_and_close() {
    if (!driver_.is_open()) throw hw::exception(hw::error_code::device_not_open, "reboot: no instrument is open");
    {
        kor::lock_guard lock(threads_mutex_);
        refuse_while_busy("reboot");
    }
    if (!busy_.try_lock_for(timing_.open_lock))
        throw hw::exception(hw::error_code::busy, "reboot: another operation holds the instrument");
    held_busy hold(busy_);
    // The boot loader would run an image whose install did not finish, or
    // come back under a serial number cut short.
    updater_.require_restartable("reboot", serial_after_restart());
    kor::lock_guard lock(threads_mutex_);
    // An operation launched meanwhile waits for the lock held here: it must
    // not write files into an instrument that is restarting.
    refuse_while_busy("reboot");
    getter_.request_bootloader();
    ++close_requests_;
    launch(job_kind::close, [this] { close_sequence(); });
}

template <typename Capture>
void core<Capture>::close_sequence() {
    {
        // A capture is aborted and waited for: it holds `busy` until it has
        // released the groups and stopped the instrument, which an abort bounds.
        kor::unique_lock lock(threads_mutex_);
        if (capture_active_) {
            abort_requested_ = true;
            capture_proc_.abort();
            const auto deadline = std::chrono::steady_clock::now() + timing_.capture_end_wait;
            while (capture_active_)
                if (threads_changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
        }
        // A firmware update or serial-number change cannot be aborted, and
        // closing under it would fail it halfway or let its restart open the
        // instrument again behind the close: it is waited for (it is bounded
        // by its own time-outs).
        const auto deadline = std::chrono::steady_clock::now() + timing_.operation_end_wait;
        while (job_running(job_kind::plain) || job_running(job_kind::firmware))
            if (threads_changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
    // Only an open may still hold the lock: it gives up at its next step, as
    // the close was requested. If it still holds the lock after the wait, the
    // close goes on without it.
    if (busy_.try_lock_for(timing_.close_lock)) {
        held_busy hold(busy_);
        close_device();
    } else {
        close_device();
    }
}

template <typename Capture>
void core<Capture>::close_device() {
    driver_.close();
    comm_.clear_usb3();
    set_serial({});
}

template <typename Capture>
std::string core<Capture>::serial() const {
    kor::lock_guard lock(serial_mutex_);
    return serial_;
}

template <typename Capture>
void core<Capture>::set_serial(std::string serial) {
    kor::lock_guard lock(serial_mutex_);
    serial_ = std::move(serial);
}

template <typename Capture>
std::string core<Capture>::serial_after_restart() const {
    kor::lock_guard lock(serial_mutex_);
    if (written_serial_ && written_serial_->from == serial_) return written_serial_->to;
    return serial_;
}

template <typename Capture>
void core<Capture>::restarted_as(std::string serial) {
    kor::lock_guard lock(serial_mutex_);
    serial_ = std::move(serial);
    written_serial_.reset();
}

template <typename Capture>
bool core<Capture>::wait_for_startup(const std::string& serial) {
    return getter_.wait_for_startup(serial, timing_.startup_timeout_ms);
}

// ---- configuration ---------------------------------------------------------------

template <typename Capture>
void core<Capture>::set_config(const config& cfg) {
    kor::lock_guard lock(config_mutex_);
    orvel::set_config(device_config_, cfg);
}

template <typename Capture>
config core<Capture>::get_config() const {
    kor::lock_guard lock(config_mutex_);
    return device_config_;
}

template <typename Capture>
oci::callbacks core<Capture>::make_locked_callbacks(const oci::callbacks& inner) {
    // Every callable reads or writes the stored configuration: it runs under
    // the configuration lock, so the capture thread's copy never sees half a change.
    auto locked = [this]<typename R, typename... A>(const std::function<R(A...)>& f) -> std::function<R(A...)> {
        if (!f) return {};
        return [this, f](A... args) -> R {
            kor::lock_guard lock(config_mutex_);
            return f(std::forward<A>(args)...);
        };
    };
    oci::callbacks out;
    out.set_clk_out_enable = locked(inner.set_clk_out_enable);
    out.set_clk_out_freq = locked(inner.set_clk_out_freq);
    out.set_pin_output = locked(inner.set_pin_output);
    out.set_io_type = locked(inner.set_io_type);
    out.set_vcc_gen = locked(inner.set_vcc_gen);
    out.reserved_6 = inner.reserved_6;
    out.reserved_7 = inner.reserved_7;
    out.base_clock = inner.base_clock;  // a constant
    out.load_program = locked(inner.load_program);
    out.render_program = locked(inner.render_program);
    out.wait_ready = inner.wait_ready;  // reads the status record only
    return out;
}

// ---- capture ---------------------------------------------------------------------

template <typename Capture>
void core<Capture>::start() {
    kor::lock_guard lock(threads_mutex_);
    if (capture_active_)
        throw hw::exception(hw::error_code::busy, "start: a capture is already pending or running on this device");
    if (job_running(job_kind::firmware)) {
        // No capture runs: its flags must not still say how an earlier one ended.
        capture_proc_.reset(trigger_mode_.load());
        throw hw::exception(hw::error_code::busy, "start: a firmware update or serial-number change is running");
    }
    capture_proc_.reset(trigger_mode_.load());
    thread_error_.clear();
    abort_requested_ = false;
    launch(job_kind::capture, [this] { capture_thread(); });
}

template <typename Capture>
void core<Capture>::abort() {
    kor::lock_guard lock(threads_mutex_);
    if (!capture_active_) return;
    abort_requested_ = true;
    capture_proc_.abort();
}

template <typename Capture>
bool core<Capture>::is_ready() {
    {
        kor::lock_guard lock(threads_mutex_);
        if (capture_active_ || closes_pending_ != 0 || job_running(job_kind::firmware)) return false;
    }
    if (!busy_.try_lock()) return false;
    busy_.unlock();
    return true;
}

template <typename Capture>
void core<Capture>::capture_thread() {
    try {
        config cfg = get_config();
        prepare_triggers(cfg);
        if (abort_requested_)
            throw hw::exception(hw::error_code::aborted, "capture: aborted while compiling the trigger tables");
        capture_proc_.do_capture(std::move(cfg), serial(), trigger_mode_.load());
    } catch (...) {
        // The procedure has already stored its failure; one that came before
        // it (compilation, contracts) is stored here, before the thread ends.
        thread_error_.capture_exception();
        status_.set(hw::status::idle);
        status_changed_.notify();
    }
}

template <typename Capture>
void core<Capture>::prepare_triggers(config& cfg) {
    const std::size_t groups = cfg.groups.size();
    for (std::size_t index = 0; index < groups; ++index) {
        auto& trigger = cfg.groups[index].trigger;
        for (std::size_t e = 0; e < engines_.size(); ++e) {
            fxt::core& engine = engines_[e];
            auto& flex = trigger.flex[e];
            flex.tmp_loading_vector.clear();
            if (fxt::uses_fixed_clock(engine.get_mode())) {
                engine.get_clock().set(engine.get_caps().max_clk);
            } else {
                flex.tmp_loading_vector =
                    engine.get_steps().build_device_data<uint64_t>((groups - index - 1) * channels_per_group);
            }
            if (flex.tmp_loading_vector.size() > max_table_words)
                throw hw::exception(hw::error_code::invalid_config,
                                    "capture: the trigger table of " + engine_name(e, index) + " holds " +
                                        std::to_string(flex.tmp_loading_vector.size()) + " words, more than " +
                                        std::to_string(max_table_words));
            flex.words = uint8_t(flex.tmp_loading_vector.size());
            flex.clk = engine.get_clock().get();
            if (!flex.tmp_loading_vector.empty() && trigger.select_fast[e] != 0)
                throw hw::exception(hw::error_code::invalid_config,
                                    "capture: " + engine_name(e, index) +
                                        " has a flexible trigger table and its simple trigger selected");
            if (flex.clk == 0)
                throw hw::exception(hw::error_code::invalid_config,
                                    "capture: " + engine_name(e, index) + " has a clock of 0 Hz");
        }
    }
    const bool flexible0 = engines_[0].get_mode() == fxt::mode_t::flexible;
    const bool flexible1 = engines_[1].get_mode() == fxt::mode_t::flexible;
    if (flexible0 || flexible1) cfg.master_group().trig_order = 3;
    if (flexible0 && flexible1) cfg.post_trig_depth = flexible_post_depth(cfg.sampling_depth);
}

template <typename Capture>
void core<Capture>::resume_oci() {
    thread_error_.clear();
    kor::lock_guard lock(threads_mutex_);
    launch(job_kind::plain, [this] { loader_.resume_oci(); });
}

// ---- firmware update -------------------------------------------------------------

template <typename Capture>
bool core<Capture>::update_is_needed(const std::vector<uint8_t>& mcu, const std::vector<uint8_t>& recovery,
                                     const std::vector<uint8_t>& fpga) {
    {
        kor::lock_guard lock(threads_mutex_);
        refuse_while_busy("firmware check");
    }
    if (!driver_.is_open())
        throw hw::exception(hw::error_code::device_not_open, "firmware check: no instrument is open");
    // An open or an output resume may hold the lock briefly.
    return updater_.try_is_needed(mcu, recovery, fpga, std::chrono::milliseconds(500));
}

template <typename Capture>
void core<Capture>::launch_fw_update(bool force, const std::vector<uint8_t>& mcu, const std::vector<uint8_t>& recovery,
                                     const std::vector<uint8_t>& fpga) {
    kor::lock_guard lock(threads_mutex_);
    // Refused before anything is cleared: the running operation's done flag
    // and error stay its own.
    refuse_while_busy("firmware update");
    if (!driver_.is_open())
        throw hw::exception(hw::error_code::device_not_open, "firmware update: no instrument is open");
    thread_error_.clear();
    updater_.clear_done();
    launch(job_kind::firmware, [this, force, mcu, recovery, fpga] {
        // The instrument comes back under the serial number last written to it.
        // Its USB3 bridges are new devices: they are opened again under the
        // operation lock and before the done flag, so no capture starts on
        // the old ones and done means usable.
        const std::string back_as = serial_after_restart();
        updater_.do_update_if_needed(force, mcu, recovery, fpga, back_as, [this, back_as] {
            restarted_as(back_as);
            comm_.clear_usb3();
            // The bridges are new devices: paired again as at an open.
            std::string refusal;
            std::string shortfall;
            const d3xx::err e = open_bridges(refusal, shortfall);
            if (!refusal.empty()) throw hw::exception(hw::error_code::device_not_found, "firmware update: " + refusal);
            if (e != 0)
                throw d3xx::exception(e, "firmware update: the USB3 bridges did not come back after the restart" +
                                             (shortfall.empty() ? "" : " (" + shortfall + ")"));
        });
    });
}

template <typename Capture>
void core<Capture>::update_sn(const std::vector<uint8_t>& serial_bytes) {
    update::check_serial(std::string(serial_bytes.begin(), serial_bytes.end()), model());
    kor::lock_guard lock(threads_mutex_);
    refuse_while_busy("serial-number change");
    if (!driver_.is_open())
        throw hw::exception(hw::error_code::device_not_open, "serial-number change: no instrument is open");
    thread_error_.clear();
    updater_.clear_done();
    launch(job_kind::firmware, [this, serial_bytes] {
        const auto record = [this, &serial_bytes] {
            kor::lock_guard serial_lock(serial_mutex_);
            written_serial_ = serial_change{serial_, std::string(serial_bytes.begin(), serial_bytes.end())};
        };
        if (!updater_.change_sn(serial_bytes, model(), record))
            throw hw::exception(hw::error_code::firm_updt_failed,
                                "serial-number change: the instrument refused sn.txt");
    });
}

template class core<hw::hostview_capture<hw::logic_trs<uint64_t, uint32_t>>>;

}  // namespace orvel
