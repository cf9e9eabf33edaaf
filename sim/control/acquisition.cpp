#include "control/acquisition.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>

#include "control/firmware.h"
#include "control/wiring.h"
#include "engine/bench_axis.h"
#include "engine/memory.h"
#include "engine/scene.h"
#include "engine/trigger.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "model/instrument_state.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual::control {

using engine::group_memory;
using engine::never;
using clock_type = std::chrono::steady_clock;

namespace {

// Work the worker does per step, so that stop, reads and reports are never
// held up for long.
constexpr uint64_t search_budget = 1 << 16;  // changes walked over
// A search that has walked this many steps without a trigger goes on one step
// per tick: a trigger that never comes must not keep a core busy.
constexpr uint64_t eager_search_steps = 256;
constexpr uint64_t acquire_step = 1 << 20;  // bytes counted per group
// Bytes one bridge read takes from the memory at a time.
constexpr size_t serve_chunk = 1 << 20;
constexpr auto rate_tick = std::chrono::milliseconds(5);

const power_up_hook install([](instrument& inst) { acquisition::of(inst).power_up(inst); });

sample_t saturating_add(sample_t a, sample_t b) { return a > never - b ? never : a + b; }

}  // namespace

// ---- run state ---------------------------------------------------------------

namespace {

struct run_group {
    kor::mutex m;
    std::optional<group_memory> mem GUARDED_BY(m);
    double tokens GUARDED_BY(m) = 0;  // drain rate limit
    clock_type::time_point refilled GUARDED_BY(m);
    // Published for the status report.
    std::atomic<bool> overflow{false};
    std::atomic<uint8_t> blocks{0};
    bool overflow_reported = false;  // worker only
};

struct run {
    // Fixed at the run flag.
    capture_options options;
    engine::scene scene;
    engine::trigger_setup setup;
    uint32_t s_clk = 0;
    uint64_t pre = 0, post = 0;
    sample_t armed = 0;
    clock_type::time_point t0;
    uint64_t signals_version = 0;  // of the signals in `scene`
    std::vector<std::unique_ptr<run_group>> groups;

    // Worker only.
    std::unique_ptr<engine::trigger_search> search;
    uint64_t search_steps = 0;
    // On the bench axis: a trigger found ahead of real time, and the real
    // moment it happens; it is reported (and streams) from then on.
    std::optional<sample_t> trigger_ahead;
    clock_type::time_point trigger_ahead_at{};
    bool unplug_done = false;
    bool exhausted_logged = false;
    // Set by a bridge read that passed the fault point: the worker unplugs.
    std::atomic<bool> unplug_due{false};

    // The bench axis (fixed at the run flag): where the samples lie, the
    // trigger output's run token, the wire into the external input.
    std::string serial;
    std::optional<run_clock> clock;
    bool no_clock = false;  // external time base without a clock: nothing is sampled
    uint64_t output_token = 0;
    std::optional<trigger_input> wired;
    bool uses_external = false;      // a selected engine watches the external input
    uint64_t input_version = ~0ull;  // worker only: the output version `input` follows
    bool waiting_logged = false;     // worker only
    mutable kor::mutex input_m;
    std::optional<engine::signal> input GUARDED_BY(input_m);  // the wired external input, once known

    std::atomic<bool> stopped{false};
    std::atomic<bool> streaming{false};   // triggered: the streams exist
    std::atomic<sample_t> trigger{0};     // valid once streaming
    clock_type::time_point triggered_at;  // valid once streaming

    // The end of the capture window: the trigger sample and the post-trigger part.
    sample_t window_end() const { return saturating_add(trigger.load(), saturating_add(post, 1)); }
    sample_t fault_point() const { return saturating_add(trigger.load(), post / 2 + 1); }
    // Where the acquisition stands in wall-clock terms (rate mode).
    sample_t rate_position(clock_type::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - t0).count();
        const double s = seconds * double(options.acquisition_rate);
        return s >= double(never) ? never : sample_t(s);
    }
};

}  // namespace

// A group's stream kept for replay, and the signals it was encoded from.
struct kept_stream {
    uint64_t signals_version = 0;
    std::shared_ptr<engine::stream_tape> tape;
};

struct acquisition::shared {
    mutable kor::mutex m;
    mutable std::condition_variable cv;  // worker wake-ups, trigger waits
    std::weak_ptr<instrument> inst GUARDED_BY(m);
    unsigned channels GUARDED_BY(m) = 0;
    capture_options options GUARDED_BY(m);
    signal_set signals GUARDED_BY(m);
    uint64_t signals_version GUARDED_BY(m) = 0;  // one more at every change of `signals`
    // With capture_options::replay: the streams of the last run that kept them, per group.
    std::vector<kept_stream> kept GUARDED_BY(m);
    bool environment_applied GUARDED_BY(m) = false;
    std::shared_ptr<run> current GUARDED_BY(m);
    bool had_run GUARDED_BY(m) = false;
    uint64_t pokes GUARDED_BY(m) = 0;
    bool quit GUARDED_BY(m) = false;
    bool worker_started GUARDED_BY(m) = false;
    std::thread worker;

    void poke() EXCLUDES(m) {
        kor::lock_guard lock(m);
        ++pokes;
        cv.notify_all();
    }
    std::shared_ptr<run> current_run() const EXCLUDES(m) {
        kor::lock_guard lock(m);
        return current;
    }
};

namespace {

using shared = acquisition::shared;

void schedule_report(instrument& inst) {
    inst.after(std::chrono::milliseconds(0), [](instrument& i) {
        auto& fw = firmware::of(i);
        if (fw.running()) fw.send_report();
    });
}

// ---- the worker ------------------------------------------------------------------

// Group g's stream kept from an earlier run when it is this one (same
// signals, start and trigger), else a new tape kept for later runs.
std::shared_ptr<engine::stream_tape> kept_stream_of(shared& sh, const run& r, instrument& inst, unsigned g,
                                                    const engine::scene& s, sample_t trigger) {
    std::shared_ptr<engine::stream_tape> kept;
    {
        kor::lock_guard lock(sh.m);
        if (g < sh.kept.size() && sh.kept[g].signals_version == r.signals_version) kept = sh.kept[g].tape;
    }
    if (kept && kept->start() == s.group_start(g) && kept->trigger() == trigger) {
        inst.log_line("group " + std::to_string(g) + " replays its kept stream (" + std::to_string(kept->length()) +
                      " bytes kept)");
        return kept;
    }
    // Made outside the lock: the encoder walks the signals up to the start.
    auto tape = std::make_shared<engine::stream_tape>(s, g, trigger);
    {
        kor::lock_guard lock(sh.m);
        if (sh.options.replay) {
            if (sh.kept.size() <= g) sh.kept.resize(g + 1);
            sh.kept[g] = kept_stream{r.signals_version, tape};
        }
    }
    inst.log_line("group " + std::to_string(g) + " keeps its stream for replay");
    return tape;
}

void begin_streaming(run& r, instrument& inst, sample_t trigger, shared& sh) {
    r.trigger = trigger;
    const sample_t ring = saturating_add(r.pre, pre_trigger_margin);
    for (unsigned g = 0; g < r.scene.groups; ++g) {
        const sample_t start = std::max(r.scene.group_start(g), trigger > ring ? trigger - ring : 0);
        engine::scene s = r.scene;
        if (s.skew.size() <= g) s.skew.resize(g + 1, 0);
        s.skew[g] = start;
        std::shared_ptr<engine::stream_tape> tape;
        if (r.options.replay) tape = kept_stream_of(sh, r, inst, g, s, trigger);
        kor::lock_guard lock(r.groups[g]->m);
        if (tape)
            r.groups[g]->mem.emplace(std::move(tape));
        else
            r.groups[g]->mem.emplace(s, g, trigger);
        r.groups[g]->refilled = clock_type::now();
    }
    r.triggered_at = clock_type::now();
    r.streaming = true;
    inst.log_line("triggered at sample " + std::to_string(trigger));
    if (r.clock) wiring_board::get().output_triggered(r.serial, r.output_token, r.clock->at(trigger));
    schedule_report(inst);
}

// A wired external input follows the driving instrument's trigger output:
// while that one is armed and has not found its trigger, the input's future
// is unknown and the search waits (it must not run ahead of the leader);
// once it is known the search starts over on the input as it is now.
// False while the search has to wait.
bool follow_input(run& r, instrument& inst) {
    const output_view view = wiring_board::get().output(r.wired->from);
    if (view.pending) {
        if (!r.waiting_logged)
            inst.log_line("waiting for the trigger output of " + r.wired->from + " on the external input");
        r.waiting_logged = true;
        return false;
    }
    if (view.version != r.input_version) {
        r.input_version = view.version;
        engine::signal in = input_signal(view, *r.clock, r.wired->delay);
        {
            kor::lock_guard lock(r.input_m);
            r.input = in;
        }
        r.search.reset();
        r.search_steps = 0;
        r.exhausted_logged = false;
    }
    return true;
}

// One bounded step of the trigger search; true when there is more to do now.
bool search_step(run& r, instrument& inst, const std::shared_ptr<shared>& s) {
    if (r.options.unplug_waiting && !r.unplug_done) {
        r.unplug_done = true;
        r.stopped = true;
        inst.log_line("unplugged while waiting for the trigger (fault)");
        inst.unplug(usb_failure::io_error);
        return false;
    }
    if (r.options.never_trigger || r.no_clock) return false;
    if (r.trigger_ahead) {
        // Time is virtual, but not ahead of the bench: a trigger cannot be
        // reported before the moment it happens.
        if (clock_type::now() < r.trigger_ahead_at) return false;
        const sample_t at = *r.trigger_ahead;
        r.trigger_ahead.reset();
        begin_streaming(r, inst, at, *s);
        {
            kor::lock_guard lock(s->m);
            s->cv.notify_all();
        }
        return true;
    }
    if (r.wired && r.uses_external && !follow_input(r, inst)) return false;
    if (!r.search) {
        signal_set signals{r.scene.channels, r.scene.external};
        if (r.wired) {
            kor::lock_guard lock(r.input_m);
            if (r.input) signals.external = *r.input;
        }
        r.search = std::make_unique<engine::trigger_search>(signals, r.setup, r.armed);
    }
    if (r.search->exhausted()) {
        if (!r.exhausted_logged) inst.log_line("the trigger condition can no longer be met: waiting for the run flag");
        r.exhausted_logged = true;
        return false;
    }
    const sample_t until = r.options.acquisition_rate ? r.rate_position(clock_type::now()) : never;
    const auto found = r.search->advance(until, search_budget);
    if (found && r.clock) {
        if (const auto at = wiring_board::get().real_time(r.clock->at(*found)); clock_type::now() < at) {
            r.trigger_ahead = *found;
            r.trigger_ahead_at = at;
            return false;
        }
    }
    if (found) {
        begin_streaming(r, inst, *found, *s);
        {
            kor::lock_guard lock(s->m);
            s->cv.notify_all();
        }
        return true;
    }
    return !r.search->exhausted() && r.search->position() < until && ++r.search_steps < eager_search_steps;
}

// One bounded step of every group's acquisition; true when there is more to do now.
bool stream_step(run& r, instrument& inst) {
    if (r.unplug_due && !r.unplug_done) {
        r.unplug_done = true;
        r.stopped = true;
        inst.log_line("unplugged while streaming (fault)");
        inst.unplug(usb_failure::io_error);
        return false;
    }
    bool more = false, report = false;
    const auto now = clock_type::now();
    const bool rate = r.options.acquisition_rate != 0;
    const sample_t position = rate ? r.rate_position(now) : never;
    for (unsigned g = 0; g < r.groups.size(); ++g) {
        run_group& gr = *r.groups[g];
        {
            kor::lock_guard lock(gr.m);
            group_memory& mem = *gr.mem;
            if (!mem.limit()) {
                if (rate) {
                    mem.acquire(position, never, acquire_step);
                    more = more || mem.acquired_sample() < position;
                    if (mem.written() - mem.read() > r.options.memory_bytes) {
                        // Full: what is in the memory stays, later samples are lost.
                        mem.set_limit(mem.read() + r.options.memory_bytes);
                        gr.overflow = true;
                    }
                } else {
                    const uint64_t ahead = std::min(r.options.memory_bytes, virtual_lookahead);
                    const uint64_t done = mem.acquire(r.window_end(), mem.read() + ahead, acquire_step);
                    more = more || done > 0;
                }
            }
            const auto blocks = uint8_t(std::min<uint64_t>(255, mem.level() / data_block_bytes));
            if (gr.blocks.exchange(blocks) != blocks) report = true;
        }
        if (gr.overflow && !gr.overflow_reported) {
            gr.overflow_reported = true;
            report = true;
            inst.log_line("sample memory of group " + std::to_string(g) + " overflowed");
        }
    }
    if (report) schedule_report(inst);
    return more;
}

void worker_main(std::shared_ptr<shared> s) {
    bool more = false;
    uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<run> r;
        std::shared_ptr<instrument> inst;
        {
            kor::unique_lock lock(s->m);
            if (!more) {
                // Idle: wait for a poke; while a run is active, look again
                // after a tick (the acquisition rate moves with the clock).
                const bool active = s->current && !s->current->stopped;
                const auto deadline = clock_type::now() + rate_tick;
                while (!s->quit && s->pokes == seen) {
                    if (!active)
                        s->cv.wait(lock.native());
                    else if (s->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout)
                        break;
                }
            }
            if (s->quit) return;
            seen = s->pokes;
            r = s->current;
            inst = s->inst.lock();
        }
        more = false;
        if (!r || r->stopped || !inst) continue;
        if (!inst->plugged()) {
            r->stopped = true;
            continue;
        }
        more = r->streaming ? stream_step(*r, *inst) : search_step(*r, *inst, s);
    }
}

size_t serve(shared& s, unsigned group, std::span<uint8_t> out) {
    const std::shared_ptr<run> r = s.current_run();
    if (!r || !r->streaming || group >= r->groups.size() || out.empty()) return 0;
    run_group& gr = *r->groups[group];
    size_t n = 0;
    {
        kor::lock_guard lock(gr.m);
        group_memory& mem = *gr.mem;
        size_t want = std::min(out.size(), serve_chunk);
        if (r->options.drain_rate != 0) {
            const auto now = clock_type::now();
            const double rate = double(r->options.drain_rate);
            const double cap = std::max(rate / 20.0, 4096.0);
            gr.tokens = std::min(cap, gr.tokens + rate * std::chrono::duration<double>(now - gr.refilled).count());
            gr.refilled = now;
            want = std::min<size_t>(want, size_t(gr.tokens));
        }
        // In virtual time the host never waits for the acquisition: what it
        // asks beyond the memory's level is acquired as it reads.
        if (r->options.acquisition_rate == 0 && !r->stopped && !mem.limit() && mem.level() < want)
            mem.acquire(never, mem.read() + want, want);
        n = mem.serve(out.first(want));
        gr.tokens -= double(n);
        // The faults strike where the host's reads stand once they pass the
        // middle of the post-trigger part: nothing more is served.
        if (!mem.limit() && (r->options.overflow || r->options.unplug_streaming) &&
            mem.read_sample() >= r->fault_point()) {
            mem.set_limit(mem.read());
            if (r->options.overflow) gr.overflow = true;
            if (r->options.unplug_streaming) r->unplug_due = true;
        }
    }
    if (n != 0) s.poke();
    return n;
}

}  // namespace

// ---- acquisition ------------------------------------------------------------------

acquisition& acquisition::of(instrument& inst) { return inst.ext<acquisition>(); }

acquisition::acquisition() : s_(std::make_shared<shared>()) {}

acquisition::~acquisition() {
    wiring_board::get().unlisten(s_.get());
    {
        kor::lock_guard lock(s_->m);
        s_->quit = true;
        s_->cv.notify_all();
    }
    if (!s_->worker.joinable()) return;
    // The worker may itself drop the last reference to the instrument.
    if (s_->worker.get_id() == std::this_thread::get_id())
        s_->worker.detach();
    else
        s_->worker.join();
}

void acquisition::power_up(instrument& inst) {
    bool apply_environment = false;
    std::shared_ptr<run> ended;
    {
        kor::lock_guard lock(s_->m);
        if (s_->current) s_->current->stopped = true;
        ended = std::move(s_->current);
        s_->current.reset();
        s_->had_run = false;
        s_->inst = inst.state().weak;
        s_->channels = unsigned(inst.groups()) * engine::channels_per_group;
        apply_environment = !s_->environment_applied;
        s_->environment_applied = true;
        if (apply_environment) {
            s_->signals = engine::default_signals(s_->channels);
            ++s_->signals_version;
        }
        s_->cv.notify_all();
    }
    if (ended && ended->clock) wiring_board::get().output_ended(ended->serial, ended->output_token);
    std::weak_ptr<shared> weak = s_;
    // A trigger output that changes may be what a waiting run looks for.
    wiring_board::get().listen(s_.get(), [weak] {
        if (const auto s = weak.lock()) s->poke();
    });
    for (size_t g = 0; g < inst.bridge_count(); ++g) {
        inst.bridge(g).set_source(make_source([weak, g](std::span<uint8_t> out) -> size_t {
            const auto s = weak.lock();
            return s ? serve(*s, unsigned(g), out) : 0;
        }));
    }
    if (!apply_environment) return;

    if (const std::string error = wiring_board::get().apply_environment(); !error.empty())
        return inst.refuse("ORVEL_VIRTUAL_WIRING: " + error);
    if (const char* spec = std::getenv("ORVEL_VIRTUAL_SIGNALS"); spec != nullptr) {
        try {
            set_signals(engine::parse_signals(spec, unsigned(inst.groups()) * engine::channels_per_group, inst.serial(),
                                              bench_serials_from_environment()));
        } catch (const signal_spec_error& e) {
            return inst.refuse(std::string("ORVEL_VIRTUAL_SIGNALS: ") + e.what());
        }
    }
    if (const char* list = std::getenv("ORVEL_VIRTUAL_FAULTS"); list != nullptr) {
        const std::string text(list);
        size_t pos = 0;
        for (;;) {
            const size_t end = text.find(',', pos);
            std::string name = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            const auto trim = [](std::string& t) {
                t.erase(0, t.find_first_not_of(" \t"));
                t.erase(t.find_last_not_of(" \t") + 1);
            };
            trim(name);
            // "SERIAL:NAME" applies to that instrument only; the name is
            // checked on every instrument all the same.
            bool own = true;
            if (const size_t colon = name.find(':'); colon != std::string::npos) {
                std::string prefix = name.substr(0, colon);
                name.erase(0, colon + 1);
                trim(prefix);
                trim(name);
                const auto known = bench_serials_from_environment();
                if (prefix.empty() || (!known.empty() && std::find(known.begin(), known.end(), prefix) == known.end()))
                    return inst.refuse("ORVEL_VIRTUAL_FAULTS: \"" + text.substr(pos, end - pos) +
                                       "\" names no instrument on the bench");
                own = prefix == inst.serial();
            }
            const auto names = fault_names();
            const bool exists = std::find(names.begin(), names.end(), name) != names.end();
            if (!name.empty() && (!exists || (own && !apply_fault(inst, name)))) {
                std::string known;
                for (const auto k : names) known += (known.empty() ? "" : ", ") + std::string(k);
                return inst.refuse("ORVEL_VIRTUAL_FAULTS: unknown fault \"" + name + "\" (known: " + known + ")");
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
}

void acquisition::start(instrument& inst, const std::optional<capture_settings>& settings) {
    stop();
    if (!settings) {
        {
            kor::lock_guard lock(s_->m);
            s_->current.reset();
        }
        inst.log_line("run flag set without a configuration: nothing is sampled");
        return;
    }
    auto r = std::make_shared<run>();
    const capture_settings& c = *settings;
    r->s_clk = c.s_clk;
    r->serial = inst.serial();
    r->post = std::min(c.post_trig_depth, c.sampling_depth);
    r->pre = c.sampling_depth - r->post;
    r->t0 = clock_type::now();

    // The master group: the first entry marked so (natural group 0 if none).
    size_t master = c.groups.empty() ? 0 : c.groups.size() - 1;
    for (size_t i = 0; i < c.groups.size(); ++i)
        if (c.groups[i].master) {
            master = i;
            break;
        }
    const size_t groups = inst.groups();
    r->setup.first_channel = unsigned((groups - 1 - std::min(master, groups - 1)) * engine::channels_per_group);
    bool flexible = false;
    if (master < c.groups.size()) {
        const group_settings& mg = c.groups[master];
        for (unsigned e = 0; e < 2; ++e) {
            if (mg.select_fast[e]) {
                const fast_settings& f = mg.fast[e];
                r->setup.engines[e] =
                    engine::simple_trigger{f.ext_enable != 0, f.ext_in_pol != 0, f.any_edge != 0, f.mask, f.level};
            } else if (mg.flex[e].words != 0 ||
                       !firmware::of(inst).trigger_table(uint8_t(master), uint8_t(e)).empty()) {
                flexible = true;
            }
        }
        r->setup.order = mg.trig_order;
    }
    for (const auto& e : r->setup.engines) r->uses_external = r->uses_external || (e && e->ext_enable);

    // On the bench axis the signals are functions of bench time, sampled
    // where this run's clock ticks.
    auto& board = wiring_board::get();
    const bool external_timebase = c.timebase_src == timebase_external;
    if (board.axis_on()) {
        r->clock = board.plan(r->serial, c.s_clk, external_timebase);
        r->no_clock = !r->clock->has_clock;
        r->wired = board.input_of(r->serial);
        // The trigger output goes idle at the run flag; armed before the
        // worker can see the run, so that its trigger finds this token.
        r->output_token = board.output_armed(r->serial, r->clock->armed, c.trig_out_polarity != 0);
    } else {
        r->no_clock = external_timebase;
    }

    {
        kor::lock_guard lock(s_->m);
        r->options = s_->options;
        if (r->options.real_time) r->options.acquisition_rate = c.s_clk;
        r->scene.groups = unsigned(groups);
        r->scene.channels = s_->signals.channels;
        r->scene.channels.resize(std::min<size_t>(r->scene.channels.size(), r->scene.channel_count()));
        r->scene.external = s_->signals.external;
        r->signals_version = s_->signals_version;
        if (r->clock && !r->no_clock) {
            for (auto& ch : r->scene.channels) ch = engine::on_bench_axis(ch, r->clock->signals);
            r->scene.external = engine::on_bench_axis(r->scene.external, r->clock->signals);
            // Every run sees the signals at other instants: nothing to replay.
            r->options.replay = false;
        }
        r->scene.skew.assign(groups, 0);
        for (size_t g = 0; g < groups && g < r->options.skew.size(); ++g) r->scene.skew[g] = r->options.skew[g];
        sample_t latest = 0;
        for (sample_t k : r->scene.skew) latest = std::max(latest, k);
        r->armed = saturating_add(latest, r->pre);
        for (size_t g = 0; g < groups; ++g) r->groups.push_back(std::make_unique<run_group>());
        s_->current = r;
        s_->had_run = true;
        ++s_->pokes;
        if (!s_->worker_started) {
            s_->worker_started = true;
            s_->worker = std::thread(worker_main, s_);
        }
        s_->cv.notify_all();
    }
    inst.log_line("run started: " + std::to_string(r->pre) + " pre-trigger and " + std::to_string(r->post) +
                  " post-trigger samples, trigger armed at sample " + std::to_string(r->armed));
    if (r->no_clock)
        inst.log_line("external time base selected and no clock wired to it: no sample clock, nothing is sampled");
    if (flexible && !r->setup.engines[0] && !r->setup.engines[1])
        inst.log_line("flexible trigger tables are not evaluated: the trigger falls on the armed sample");
}

void acquisition::stop() {
    const std::shared_ptr<run> r = s_->current_run();
    if (!r || r->stopped.exchange(true)) return;
    if (r->clock) wiring_board::get().output_ended(r->serial, r->output_token);
    // Acquisition ends; what the memories hold stays readable.
    for (auto& g : r->groups) {
        kor::lock_guard lock(g->m);
        if (g->mem && !g->mem->limit()) g->mem->set_limit(g->mem->written());
    }
    s_->poke();
}

std::vector<capture_report> acquisition::report() const {
    std::shared_ptr<run> r;
    {
        kor::lock_guard lock(s_->m);
        if (!s_->had_run) return {};
        r = s_->current;
    }
    std::vector<capture_report> out;
    if (!r) return out;
    for (const auto& g : r->groups)
        out.push_back(capture_report{r->streaming.load(), g->overflow.load(), g->blocks.load()});
    return out;
}

void acquisition::set_options(const capture_options& o) {
    kor::lock_guard lock(s_->m);
    s_->options = o;
    if (!o.replay) s_->kept.clear();
}

capture_options acquisition::options() const {
    kor::lock_guard lock(s_->m);
    return s_->options;
}

void acquisition::set_signals(signal_set signals) {
    kor::lock_guard lock(s_->m);
    s_->signals = std::move(signals);
    ++s_->signals_version;
    s_->kept.clear();  // kept for signals gone
}

signal_set acquisition::signals() const {
    kor::lock_guard lock(s_->m);
    return s_->signals;
}

std::optional<run_truth> acquisition::last_run() const {
    std::shared_ptr<run> r;
    run_truth t;
    {
        kor::lock_guard lock(s_->m);
        r = s_->current;
        if (!r) return std::nullopt;
    }
    t.running = !r->stopped;
    t.s_clk = r->s_clk;
    t.pre_trigger = r->pre;
    t.post_trigger = r->post;
    t.armed = r->armed;
    t.signals.channels = r->scene.channels;
    t.signals.external = r->scene.external;
    t.started_at = r->t0;
    if (r->clock) {
        bench_timing b;
        b.has_clock = !r->no_clock;
        b.armed_at = wiring_board::to_ps(r->clock->armed);
        b.sample0 = wiring_board::to_ps(r->clock->sample0);
        b.period = wiring_board::to_ps(r->clock->period);
        b.ppm = r->clock->ppm;
        b.clock_from = r->clock->from;
        if (r->wired) {
            b.trigger_from = r->wired->from;
            b.trigger_delay = r->wired->delay;
            kor::lock_guard lock(r->input_m);
            if (r->input) t.signals.external = *r->input;
        }
        if (r->streaming) b.trigger = wiring_board::to_ps(r->clock->at(r->trigger.load()));
        t.bench = b;
    }
    if (r->streaming) {
        t.trigger = r->trigger.load();
        t.triggered_at = r->triggered_at;
        for (auto& g : r->groups) {
            kor::lock_guard lock(g->m);
            t.group_start.push_back(g->mem->start());
            t.overflowed.push_back(g->overflow.load());
        }
    }
    return t;
}

bool acquisition::wait_triggered(std::chrono::milliseconds timeout) const {
    const auto deadline = clock_type::now() + timeout;
    kor::unique_lock lock(s_->m);
    while (!(s_->current && s_->current->streaming))
        if (s_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            return s_->current && s_->current->streaming;
    return true;
}

}  // namespace orvel_virtual::control
