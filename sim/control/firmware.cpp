/*
 * Serves the configuration side of the command link for one instrument. power_up clears what was
 * received, keeps faults and settings, and installs one handler per endpoint plus a write sink per
 * bridge. Each handler checks its payload, records it under the firmware's lock, then leaves the
 * lock before acknowledging through take_ack and acknowledge, which apply the endpoint's
 * acknowledgement fault. Status reports join the status settings with what the capture side
 * reports; while the run flag is set, a timer that follow_run_flag replaces sends them unasked.
 * The lock is never held while calling into the instrument, the capture side or the restart
 * handler.
 */
#include "control/firmware.h"

#include <string>

#include "control/acquisition.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual::control {

namespace ep {
constexpr uint8_t config = 1;
// The USB3 reset has its own command endpoint but is acknowledged on the configuration endpoint.
constexpr uint8_t usb3_reset = 3;
constexpr uint8_t trigger = 5;
constexpr uint8_t status = 7;
constexpr uint8_t run_flag = 10;
constexpr uint8_t output_start = 12;
constexpr uint8_t output_config = 13;
constexpr uint8_t output_ready = 71;
}  // namespace ep

namespace {

// Registers a power-up hook at static initialisation, so each power-up of an instrument runs the
// power_up of that instrument's firmware.
const power_up_hook install([](instrument& inst) { firmware::of(inst).power_up(inst); });

// Function-local statics give the process-wide restart handler and its mutex a defined
// construction order, whichever translation unit sets the handler first.
std::mutex& restart_handler_mutex() {
    static std::mutex m;
    return m;
}
firmware::restart_handler& restart_handler_slot() {
    static firmware::restart_handler handler;
    return handler;
}
// Returns a copy of the handler so that on_status can call it after this mutex is released; a
// handler that calls on_restart_request does not deadlock.
firmware::restart_handler restart_handler_of() {
    std::lock_guard lock(restart_handler_mutex());
    return restart_handler_slot();
}

}  // namespace

firmware& firmware::of(instrument& inst) { return inst.ext<firmware>(); }

void firmware::on_restart_request(restart_handler handler) {
    std::lock_guard lock(restart_handler_mutex());
    restart_handler_slot() = std::move(handler);
}

void firmware::power_up(instrument& inst) {
    {
        // Only what was received is reset here; acknowledgement faults and delays, report faults,
        // stray frames, the report period and the status settings persist. Clearing ack_counts_
        // restarts the first_copy_lost parity.
        std::lock_guard lock(mutex_);
        inst_ = &inst;
        groups_ = inst.groups();
        // Groups are filled in only when empty, so status settings a test set before the power-up
        // survive it.
        if (status_.groups.empty()) status_.groups.resize(groups_);
        ack_counts_.clear();
        settings_.reset();
        output_settings_.reset();
        refused_ = 0;
        run_flags_.clear();
        usb3_resets_.clear();
        output_starts_.clear();
        ready_bits_sent_.clear();
        ready_bits_ = 0;
        status_requests_ = 0;
        trigger_tables_.clear();
        // One empty program per bridge, so output_program(n) answers for exactly the bridges this
        // instrument has.
        output_programs_.assign(inst.bridge_count(), {});
        report_timer_.reset();  // timers do not survive an unplug
    }
    // The handlers are installed after the lock is released, as inst.on is a call into the
    // instrument.
    inst.on(ep::config, [this](instrument& i, const frame& f) { on_config(i, f); });
    inst.on(ep::usb3_reset, [this](instrument& i, const frame& f) { on_usb3_reset(i, f); });
    inst.on(ep::trigger, [this](instrument& i, const frame& f) { on_trigger(i, f); });
    inst.on(ep::status, [this](instrument& i, const frame& f) { on_status(i, f); });
    inst.on(ep::run_flag, [this](instrument& i, const frame& f) { on_run(i, f); });
    inst.on(ep::output_start, [this](instrument& i, const frame& f) { on_output_start(i, f); });
    inst.on(ep::output_config, [this](instrument& i, const frame& f) { on_output_config(i, f); });
    for (std::size_t n = 0; n < inst.bridge_count(); ++n)
        inst.bridge(n).set_write_sink([this, &inst, n](std::span<const uint8_t> b) { on_bridge_write(inst, n, b); });
}

// ---- faults and settings -------------------------------------------------

void firmware::set_ack_fault(uint8_t endpoint, ack_fault f, std::chrono::milliseconds late_by) {
    std::lock_guard lock(mutex_);
    ack_faults_[endpoint] = f;
    // Resetting the count makes the next command on this endpoint number 1, which first_copy_lost
    // leaves unacknowledged.
    ack_counts_[endpoint] = 0;
    ack_delays_[endpoint] = late_by;
}

void firmware::set_report_fault(report_fault f, unsigned count) {
    std::lock_guard lock(mutex_);
    report_fault_ = f;
    report_faults_left_ = count;
}

// The caller holds the firmware's lock.
report_fault firmware::take_report_fault() {
    // A count of `always` is never decremented. With a count of 2, two reports carry the fault and
    // every later report is well formed.
    if (report_fault_ == report_fault::none || report_faults_left_ == 0) return report_fault::none;
    if (report_faults_left_ != always) --report_faults_left_;
    return report_fault_;
}

status_settings firmware::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void firmware::set_status(status_settings s) {
    std::lock_guard lock(mutex_);
    status_ = std::move(s);
}

void firmware::set_stray_frames(bool on) {
    std::lock_guard lock(mutex_);
    stray_frames_ = on;
}

void firmware::set_unasked_reports(std::chrono::milliseconds period) {
    instrument* inst = nullptr;
    {
        std::lock_guard lock(mutex_);
        report_period_ = period;
        inst = inst_;
    }
    // running() takes the lock itself, so it is called after the lock is released; a new period
    // takes effect at once only while a run is set.
    if (inst != nullptr) follow_run_flag(*inst, running());
}

void firmware::follow_run_flag(instrument& inst, bool run) {
    std::optional<timer_id> old;
    std::chrono::milliseconds period;
    {
        std::lock_guard lock(mutex_);
        // The old timer is taken under the lock but cancelled outside it. A period of zero or less
        // leaves no timer.
        old = std::exchange(report_timer_, std::nullopt);
        period = report_period_;
    }
    if (old) inst.cancel(*old);
    if (!run || period.count() <= 0) return;
    const timer_id id = inst.every(period, [this](instrument&) {
        // Each tick checks the run flag again, so a tick that fires after a stop sends nothing.
        if (running()) send_report();
    });
    std::lock_guard lock(mutex_);
    report_timer_ = id;
}

// ---- read back -------------------------------------------------------------

std::optional<capture_settings> firmware::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}
std::size_t firmware::refused_commands() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
std::optional<std::vector<output_group_settings>> firmware::output_settings() const {
    std::lock_guard lock(mutex_);
    return output_settings_;
}
std::vector<uint8_t> firmware::run_flags() const {
    std::lock_guard lock(mutex_);
    return run_flags_;
}
bool firmware::running() const {
    std::lock_guard lock(mutex_);
    // Running means that the last accepted run flag was nonzero; with no run flag yet it is false.
    return !run_flags_.empty() && run_flags_.back() != 0;
}
std::vector<uint8_t> firmware::usb3_resets() const {
    std::lock_guard lock(mutex_);
    return usb3_resets_;
}
std::vector<uint8_t> firmware::output_starts() const {
    std::lock_guard lock(mutex_);
    return output_starts_;
}
std::vector<uint8_t> firmware::ready_bits_sent() const {
    std::lock_guard lock(mutex_);
    return ready_bits_sent_;
}
std::size_t firmware::status_requests() const {
    std::lock_guard lock(mutex_);
    return status_requests_;
}
std::vector<uint64_t> firmware::trigger_table(uint8_t group_index, uint8_t engine) const {
    std::lock_guard lock(mutex_);
    const auto it = trigger_tables_.find({group_index, engine});
    return it == trigger_tables_.end() ? std::vector<uint64_t>{} : it->second;
}
std::vector<uint32_t> firmware::output_program(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return n < output_programs_.size() ? output_programs_[n] : std::vector<uint32_t>{};
}

// ---- command handling --------------------------------------------------------

bool firmware::take_ack(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    // The count grows with every command on the endpoint, faulty or not. Under first_copy_lost,
    // commands 1 and 3 return false and commands 2 and 4 return true.
    const uint64_t n = ++ack_counts_[endpoint];
    const auto it = ack_faults_.find(endpoint);
    const ack_fault f = it == ack_faults_.end() ? ack_fault::none : it->second;
    switch (f) {
        case ack_fault::none:
        case ack_fault::late:
        case ack_fault::duplicated:
        case ack_fault::stop_never:  // on_run withholds the stop itself
            return true;
        case ack_fault::first_copy_lost:
            return n % 2 == 0;
        case ack_fault::never:
            return false;
    }
    return true;
}

// `received_on` selects the fault and the count; `ack_endpoint` is where the empty acknowledgement
// frame is sent.
void firmware::acknowledge(instrument& inst, uint8_t received_on, uint8_t ack_endpoint) {
    if (!take_ack(received_on)) {
        inst.log_line("acknowledgement of endpoint " + std::to_string(received_on) + " withheld");
        return;
    }
    ack_fault f = ack_fault::none;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        const auto it = ack_faults_.find(received_on);
        if (it != ack_faults_.end()) f = it->second;
        // A late acknowledgement uses the delay set for that endpoint and falls back to late_ack.
        // A duplicated one sends two frames with the same delay.
        if (f == ack_fault::late) delay = ack_delays_.count(received_on) ? ack_delays_[received_on] : late_ack;
    }
    inst.send_frame(ack_endpoint, std::span<const uint8_t>(), 0, delay);
    if (f == ack_fault::duplicated) inst.send_frame(ack_endpoint, std::span<const uint8_t>(), 0, delay);
}

void firmware::refuse(instrument& inst, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // A refused command is counted and logged and never acknowledged.
        ++refused_;
    }
    inst.log_line("command refused: " + why);
}

void firmware::on_config(instrument& inst, const frame& f) {
    std::string why;
    auto s = decode_capture_settings(f.payload, inst.groups(), why);
    if (!s) return refuse(inst, why);
    {
        std::lock_guard lock(mutex_);
        settings_ = std::move(s);
    }
    acknowledge(inst, ep::config, ep::config);
}

void firmware::on_usb3_reset(instrument& inst, const frame& f) {
    if (f.payload.size() != 1) return refuse(inst, "USB3 reset of " + std::to_string(f.payload.size()) + " bytes");
    {
        std::lock_guard lock(mutex_);
        usb3_resets_.push_back(f.payload[0]);
    }
    acknowledge(inst, ep::usb3_reset, ep::config);
}

void firmware::on_trigger(instrument& inst, const frame& f) {
    const auto& p = f.payload;
    // Layout: group, engine, 16-bit little-endian byte offset, then the 64-bit word,
    // little-endian.
    if (p.size() != 12) return refuse(inst, "trigger word of " + std::to_string(p.size()) + " bytes");
    const uint8_t group = p[0];
    const uint8_t engine = p[1];
    const uint16_t offset = uint16_t(p[2] | (p[3] << 8));
    if (group >= inst.groups() || engine > 1 || offset % 8 != 0)
        return refuse(inst, "trigger word for group " + std::to_string(group) + " engine " + std::to_string(engine) +
                                " offset " + std::to_string(offset));
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= uint64_t(p[4 + i]) << (8 * i);
    {
        std::lock_guard lock(mutex_);
        auto& table = trigger_tables_[{group, engine}];
        // The byte offset becomes a word index: offset 24 stores index 3, growing the table to 4
        // words, and any words it skips over stay zero.
        const std::size_t n = offset / 8;
        if (table.size() <= n) table.resize(n + 1);
        table[n] = word;
    }
    acknowledge(inst, ep::trigger, ep::trigger);
}

std::vector<uint8_t> firmware::report_locked(const std::vector<capture_report>& capture, report_fault fault) const {
    // With no capture reports the status settings go out unchanged. Otherwise, group i takes
    // trig_seen, mem_overflow and data_blocks from capture report i, and groups are added when the
    // capture side reports more.
    if (capture.empty()) return build_status_report(status_, groups_, ready_bits_, fault);
    status_settings s = status_;
    if (s.groups.size() < capture.size()) s.groups.resize(capture.size());
    for (std::size_t i = 0; i < capture.size(); ++i) {
        s.groups[i].trig_seen = capture[i].trig_seen;
        s.groups[i].mem_overflow = capture[i].mem_overflow;
        s.groups[i].data_blocks = capture[i].data_blocks;
    }
    return build_status_report(s, groups_, ready_bits_, fault);
}

void firmware::send_report() {
    instrument* inst = nullptr;
    {
        std::lock_guard lock(mutex_);
        inst = inst_;
    }
    if (inst == nullptr) return;
    // The capture side is asked first: its lock is never taken under ours.
    const auto capture = acquisition::of(*inst).report();
    std::vector<uint8_t> report;
    bool stray = false;
    {
        std::lock_guard lock(mutex_);
        report = report_locked(capture, take_report_fault());
        stray = stray_frames_;
    }
    if (stray) inst->send_frame(stray_endpoint, {0x5A});
    inst->send_frame(ep::status, report);
}

void firmware::on_status(instrument& inst, const frame& f) {
    // Only a single byte of 1, 2 or 3 is accepted; the logged reason names only the size, even
    // when the value is out of range.
    if (f.payload.size() != 1 || f.payload[0] < 1 || f.payload[0] > 3)
        return refuse(inst, "status request of " + std::to_string(f.payload.size()) + " bytes");
    const auto capture = acquisition::of(inst).report();
    std::vector<uint8_t> report;
    bool stray = false;
    {
        std::lock_guard lock(mutex_);
        ++status_requests_;
        report = report_locked(capture, take_report_fault());
        stray = stray_frames_;
    }
    // Reboot (2) and boot-loader (3) requests are answered like an update
    // request; the restart handler (the file system) then restarts the
    // instrument.
    if (stray) inst.send_frame(stray_endpoint, {0x5A});
    inst.send_frame(ep::status, report);
    // The report goes out before the handler, so the host has its answer before the restart.
    if (f.payload[0] != 1) {
        if (const restart_handler handler = restart_handler_of()) handler(inst, f.payload[0]);
    }
}

void firmware::on_run(instrument& inst, const frame& f) {
    if (f.payload.size() != 1) return refuse(inst, "run flag of " + std::to_string(f.payload.size()) + " bytes");
    std::optional<capture_settings> settings;
    bool withhold = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // stops_a_run means a 0 while the last accepted flag was nonzero. resends_it means a 0
        // within stop_resend_window of the last withheld stop.
        const bool stops_a_run = f.payload[0] == 0 && !run_flags_.empty() && run_flags_.back() != 0;
        const bool resends_it = f.payload[0] == 0 && stop_withheld_at_ && now - *stop_withheld_at_ < stop_resend_window;
        const auto fault = ack_faults_.find(ep::run_flag);
        withhold = (stops_a_run || resends_it) && fault != ack_faults_.end() && fault->second == ack_fault::stop_never;
        // The time is stored only for a real stop, so resends do not extend the window: a stop
        // withheld at 0 s has a resend at 1.5 s withheld too, and one at 2.5 s acknowledged.
        if (withhold && stops_a_run) stop_withheld_at_ = now;
        // A withheld flag is still recorded, and the capture below still stops.
        run_flags_.push_back(f.payload[0]);
        // The settings are copied so capture.start runs without the firmware's lock.
        settings = settings_;
    }
    // The run starts (or ends) before the acknowledgement: every report the
    // host receives after it speaks of this run.
    auto& capture = acquisition::of(inst);
    if (f.payload[0] != 0)
        capture.start(inst, settings);
    else
        capture.stop();
    follow_run_flag(inst, f.payload[0] != 0);
    if (withhold) {
        inst.log_line("acknowledgement of the stop withheld");
        return;
    }
    acknowledge(inst, ep::run_flag, ep::run_flag);
}

void firmware::on_output_start(instrument& inst, const frame& f) {
    if (f.payload.size() != 1) return refuse(inst, "output start of " + std::to_string(f.payload.size()) + " bytes");
    {
        std::lock_guard lock(mutex_);
        output_starts_.push_back(f.payload[0]);
    }
    acknowledge(inst, ep::output_start, ep::output_start);
}

void firmware::on_output_config(instrument& inst, const frame& f) {
    std::string why;
    auto s = decode_output_settings(f.payload, inst.groups(), why);
    if (!s) return refuse(inst, why);
    // A group's engine is ready when it is not held in load mode.
    uint8_t bits = 0;
    // Only eight groups fit the byte: bit i is set for group i when its engine is not in load
    // mode. ready_bits_ then feeds oci_ready in every later report.
    for (std::size_t i = 0; i < s->size() && i < 8; ++i)
        if ((*s)[i].output.oci_loading == 0) bits |= uint8_t(1u << i);
    {
        std::lock_guard lock(mutex_);
        output_settings_ = std::move(s);
        ready_bits_ = bits;
        ready_bits_sent_.push_back(bits);
    }
    acknowledge(inst, ep::output_config, ep::output_config);
    // The ready bits follow the acknowledgement, and they are sent even when the acknowledgement
    // is withheld.
    inst.send_frame(ep::output_ready, {bits});
}

void firmware::on_bridge_write(instrument& inst, std::size_t n, std::span<const uint8_t> bytes) {
    // A write that is not a whole number of 16-byte instructions is logged and nothing is stored,
    // so the last program stays.
    if (bytes.size() % 16 != 0) {
        inst.log_line("output program of " + std::to_string(bytes.size()) + " bytes ignored");
        return;
    }
    // Four little-endian entries per instruction: word index << 16 | byte
    // position << 14 | byte.
    std::vector<uint32_t> program(bytes.size() / 16);
    for (std::size_t e = 0; e < bytes.size() / 4; ++e) {
        const uint32_t entry = uint32_t(bytes[4 * e]) | uint32_t(bytes[4 * e + 1]) << 8 |
                               uint32_t(bytes[4 * e + 2]) << 16 | uint32_t(bytes[4 * e + 3]) << 24;
        // Each entry puts its low byte at the byte position in bits 14 to 15: entry 0x80AB gives k
        // = 2 and places 0xAB in bits 16 to 23. The instruction is chosen by the entry's place,
        // four entries per instruction; the word index in the upper half is not read.
        const unsigned k = (entry >> 14) & 3;
        program[e / 4] |= (entry & 0xFF) << (8 * k);
    }
    std::lock_guard lock(mutex_);
    // A write through a bridge index beyond the power-up's bridge count is dropped.
    if (n < output_programs_.size()) output_programs_[n] = std::move(program);
}

// ---- status report -----------------------------------------------------------

std::vector<uint8_t> build_status_report(const status_settings& s, std::size_t groups, uint8_t ready_bits,
                                         report_fault fault) {
    // Header of nine bytes: report version, MCU major and minor, the build in little-endian,
    // state_a, flag_a, flag_b and the entry count.
    std::vector<uint8_t> r;
    r.push_back(fault == report_fault::report_version ? 2 : 1);
    r.push_back(s.mcu_major);
    r.push_back(s.mcu_minor);
    r.push_back(uint8_t(s.mcu_build));
    r.push_back(uint8_t(s.mcu_build >> 8));
    r.push_back(s.state_a);
    r.push_back(s.flag_a);
    r.push_back(s.flag_b);
    // too_many_groups adds an entry past the known groups; it is built from a default
    // group_status.
    const std::size_t entries = groups + (fault == report_fault::too_many_groups ? 1 : 0);
    r.push_back(uint8_t(entries));
    // An entry takes 24 bytes at version 1, 25 at version 2 and 27 at version 3 or more. Two
    // groups at entry version 3 give 9 + 2 × 27 = 63 bytes.
    for (std::size_t i = 0; i < entries; ++i) {
        const group_status g = i < s.groups.size() ? s.groups[i] : group_status{};
        const uint8_t v = fault == report_fault::entry_version ? 4 : s.entry_version;
        r.push_back(v);
        r.push_back(0);                               // grp_flag_a
        r.push_back(0);                               // grp_flag_b
        // Entries at index 8 or above always report the bit as 0, as ready_bits has only eight
        // bits.
        r.push_back(uint8_t((ready_bits >> i) & 1));  // oci_ready
        if (v >= 2) r.push_back(0);                   // grp_flag_c
        r.push_back(g.mem_overflow);
        r.push_back(0);  // grp_flag_d
        r.push_back(g.trig_seen);
        r.push_back(g.fpga_code);
        r.push_back(g.data_blocks);
        r.push_back(0);  // grp_byte_b
        for (int e = 0; e < 2; ++e) {
            r.push_back(fault == report_fault::engine_version ? 2 : 1);
            r.insert(r.end(), 6, 0);
        }
        if (v >= 3) r.insert(r.end(), 2, 0);  // grp_flag_e, grp_flag_f
    }
    // short_report drops the final byte, whatever entry it belongs to.
    if (fault == report_fault::short_report) r.pop_back();
    return r;
}

}  // namespace orvel_virtual::control
