// The bench's wiring board and the control interface of orvel_virtual/wiring.h.
#include "control/wiring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "orvel_virtual/bench.h"

namespace orvel_virtual::control {

using engine::sample_t;
using engine::wide_t;

namespace {

// One second in picoseconds (10^12), used to turn sample rates in Hz into periods.
constexpr wide_t ps_per_second = 1'000'000'000'000ull;
// Trigger output changes kept per instrument: enough for every change a
// waiting follower can still see.
constexpr size_t kept_changes = 64;
// The largest clock error accepted, in either sign, by both the text parser and set_clock_error.
constexpr double max_ppm = 10000;

// A 64-bit FNV-1a hash followed by an extra xor-shift fold. It gives each serial number the same
// default clock error and phase on every run.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : s) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

// Nonzero, within +-30 ppm, in steps of 0.01 ppm.
double default_ppm(std::string_view serial) {
    // h % 2900 is 0..2899, so magnitude runs from 1.00 to 29.99 ppm and is never zero; bit 40
    // chooses the sign. For example, h % 2900 = 0 gives 1.00 ppm.
    const uint64_t h = fnv1a(serial);
    const double magnitude = double(100 + h % 2900) / 100.0;
    return (h >> 40) & 1 ? -magnitude : magnitude;
}

// Where the clock's ticks fall within a period, in thousandths.
uint64_t default_phase_permille(std::string_view serial) { return (fnv1a(serial) >> 16) % 1000; }

// Only spaces and tabs are stripped. An all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Thrown while parsing a single entry; apply catches it and rethrows it as wiring_spec_error,
// adding the entry number and text.
struct bad_entry {
    std::string why;
};

// Characters that separate parts of the spec are refused inside a serial. An empty `known` list
// accepts any serial; otherwise the serial must be in the list.
std::string serial_in(std::string_view text, const std::vector<std::string>& known) {
    const std::string s(trim(text));
    if (s.empty()) throw bad_entry{"a serial number is missing"};
    if (s.find_first_of(" \t;=>@,:") != std::string::npos) throw bad_entry{"bad serial number \"" + s + "\""};
    if (!known.empty() && std::find(known.begin(), known.end(), s) == known.end()) {
        std::string list;
        for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
        throw bad_entry{"unknown instrument " + s + " (the bench has " + list + ")"};
    }
    return s;
}

// At most 12 digits and no sign, so the value is at most 999999999999 and stoull cannot overflow.
uint64_t nanoseconds_in(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos)
        throw bad_entry{"delay \"" + std::string(text) + "\" is not a whole number of nanoseconds (0 to 999999999999)"};
    return std::stoull(std::string(text));
}

// strtod must consume the whole text. Rejecting x and n letters refuses hex-float and nan/inf
// spellings that strtod would otherwise accept.
double ppm_in(std::string_view text) {
    const std::string s(trim(text));
    char* end = nullptr;
    const double v = s.empty() ? NAN : std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || s.find_first_of("xXnN") != std::string::npos)
        throw bad_entry{"clock error \"" + s + "\" is not a decimal number of ppm"};
    if (std::fabs(v) > max_ppm) throw bad_entry{"clock error " + s + " ppm is beyond +-10000 ppm"};
    return v;
}

}  // namespace

// The variable is a comma-separated list; each entry keeps only the text before its first '@' or
// '='. Blank entries are skipped, and an unset variable gives an empty list, which serial_in
// treats as accepting any serial.
std::vector<std::string> bench_serials_from_environment() {
    std::vector<std::string> known;
    const char* b = std::getenv("ORVEL_VIRTUAL_BENCH");
    if (b == nullptr) return known;
    const std::string_view list(b);
    size_t pos = 0;
    for (;;) {
        const size_t comma = list.find(',', pos);
        std::string_view entry =
            trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        entry = trim(entry.substr(0, entry.find_first_of("@=")));
        if (!entry.empty()) known.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return known;
}

// Only real level changes are stored. When the list grows past kept_changes, the oldest change is
// dropped and its level folds into `before`, so the level before the first kept change stays
// correct. version counts the stored changes.
void wiring_board::output_state::change(bench_q at, bool level) {
    const bool current = changes.empty() ? before : changes.back().second;
    if (current == level) return;
    changes.emplace_back(at, level);
    if (changes.size() > kept_changes) {
        before = changes.front().second;
        changes.erase(changes.begin());
    }
    ++version;
}

// Intentionally leaked singleton, built on first use.
wiring_board& wiring_board::get() {
    // Never destroyed: the bench may reset while the process exits.
    static auto* board = new wiring_board;
    return *board;
}

bool wiring_board::axis_on() const {
    kor::lock_guard lock(m_);
    return on_;
}

// Callers hold m_. The origin is set only on the transition from off to on, so wiring added later
// does not move the time origin.
void wiring_board::turn_on() {
    if (on_) return;
    on_ = true;
    origin_ = std::chrono::steady_clock::now();
}

// Switching off clears the wiring, skews and output histories. Switching on only calls turn_on and
// returns from inside the block.
void wiring_board::set_axis(bool on) {
    {
        kor::lock_guard lock(m_);
        if (on) return turn_on();
        on_ = false;
        settings_ = {};
        skew_.clear();
        outputs_.clear();
    }
    wake();
}

// Unlike set_axis(false), this also forgets that the environment was read, so the next
// apply_environment parses it again.
void wiring_board::reset() {
    {
        kor::lock_guard lock(m_);
        on_ = false;
        settings_ = {};
        skew_.clear();
        outputs_.clear();
        environment_read_ = false;
        environment_error_.clear();
    }
    wake();
}

void wiring_board::check_wire(const std::string& from, const std::string& to) {
    if (from == to) throw std::invalid_argument("an instrument cannot be wired to itself (" + from + ")");
}

// Wiring a target again replaces its previous trigger source and delay.
void wiring_board::wire_trigger(const std::string& from, const std::string& to, std::chrono::nanoseconds delay) {
    if (delay.count() < 0) throw std::invalid_argument("wire_trigger: negative delay");
    {
        kor::lock_guard lock(m_);
        check_wire(from, to);
        settings_.inputs[to] = trigger_input{from, delay};
        turn_on();
    }
    wake();
}

void wiring_board::wire_clock(const std::string& from, const std::string& to) {
    kor::lock_guard lock(m_);
    check_wire(from, to);
    settings_.clocks[to] = from;
    turn_on();
}

void wiring_board::set_clock_error(const std::string& serial, double ppm) {
    if (!std::isfinite(ppm) || std::fabs(ppm) > max_ppm)
        throw std::invalid_argument("set_clock_error: beyond +-10000 ppm");
    kor::lock_guard lock(m_);
    settings_.ppm[serial] = ppm;
    turn_on();
}

// An explicit setting wins; otherwise the serial's hashed default from default_ppm applies.
double wiring_board::clock_error(const std::string& serial) const {
    kor::lock_guard lock(m_);
    const auto it = settings_.ppm.find(serial);
    return it != settings_.ppm.end() ? it->second : default_ppm(serial);
}

void wiring_board::set_start_skew(const std::string& serial, std::chrono::nanoseconds skew) {
    if (skew.count() < 0) throw std::invalid_argument("set_start_skew: negative skew");
    kor::lock_guard lock(m_);
    skew_[serial] = skew;
    turn_on();
}

// Entries are parsed into a copy of the current settings, and the copy is committed only after
// every entry parses, so one bad entry leaves the board unchanged. The lock is not held during
// parsing. Within one text, a trigger input or time base may be wired only once, but the text may
// replace earlier wiring. Repeated ppm entries are allowed and the last one wins. `index` also
// counts empty entries, so error numbers match positions between semicolons.
void wiring_board::apply(std::string_view spec, const std::vector<std::string>& known) {
    settings next;
    {
        kor::lock_guard lock(m_);
        next = settings_;
    }
    bool any = false;
    std::set<std::string> inputs, time_bases;  // wired by this text
    unsigned index = 0;
    size_t pos = 0;
    for (;;) {
        const size_t semi = spec.find(';', pos);
        const std::string_view entry =
            trim(spec.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
        ++index;
        if (!entry.empty()) {
            try {
                const auto eq = entry.find('=');
                if (eq == std::string_view::npos)
                    throw bad_entry{"expected trigger=A>B[@NS], clock=A>B[,C...] or ppm=SERIAL:VALUE"};
                const std::string_view kind = trim(entry.substr(0, eq));
                const std::string_view rest = entry.substr(eq + 1);
                if (kind == "trigger") {
                    const auto gt = rest.find('>');
                    if (gt == std::string_view::npos) throw bad_entry{"expected trigger=A>B[@NS]"};
                    // The '@' is searched only after the '>', so a delay can never be taken from
                    // the source part.
                    const auto at = rest.find('@', gt);
                    const std::string from = serial_in(rest.substr(0, gt), known);
                    const std::string to = serial_in(
                        rest.substr(gt + 1, at == std::string_view::npos ? std::string_view::npos : at - gt - 1),
                        known);
                    const uint64_t ns = at == std::string_view::npos ? 0 : nanoseconds_in(rest.substr(at + 1));
                    if (from == to) throw bad_entry{"an instrument cannot drive its own input"};
                    if (!inputs.insert(to).second)
                        throw bad_entry{"the external trigger input of " + to + " is already wired"};
                    next.inputs[to] = trigger_input{from, std::chrono::nanoseconds(ns)};
                } else if (kind == "clock") {
                    const auto gt = rest.find('>');
                    if (gt == std::string_view::npos) throw bad_entry{"expected clock=A>B[,C...]"};
                    const std::string from = serial_in(rest.substr(0, gt), known);
                    std::string_view targets = rest.substr(gt + 1);
                    for (;;) {
                        const auto comma = targets.find(',');
                        const std::string to = serial_in(targets.substr(0, comma), known);
                        if (from == to) throw bad_entry{"an instrument cannot take its own clock"};
                        if (!time_bases.insert(to).second)
                            throw bad_entry{"the time base input of " + to + " is already wired"};
                        next.clocks[to] = from;
                        if (comma == std::string_view::npos) break;
                        targets = targets.substr(comma + 1);
                    }
                } else if (kind == "ppm") {
                    const auto colon = rest.find(':');
                    if (colon == std::string_view::npos) throw bad_entry{"expected ppm=SERIAL:VALUE"};
                    next.ppm[serial_in(rest.substr(0, colon), known)] = ppm_in(rest.substr(colon + 1));
                } else {
                    throw bad_entry{"unknown kind \"" + std::string(kind) + "\" (trigger, clock or ppm)"};
                }
                any = true;
            } catch (const bad_entry& b) {
                throw wiring_spec_error("entry " + std::to_string(index) + " \"" + std::string(entry) + "\": " + b.why);
            }
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    {
        kor::lock_guard lock(m_);
        settings_ = std::move(next);
        // A spec with no entries still commits the unchanged copy but does not switch the axis on.
        if (any) turn_on();
    }
    wake();
}

// The environment is parsed once; later calls return the cached error text. An unset variable
// leaves that cache empty.
std::string wiring_board::apply_environment() {
    {
        kor::lock_guard lock(m_);
        if (environment_read_) return environment_error_;
        environment_read_ = true;
    }
    const char* spec = std::getenv("ORVEL_VIRTUAL_WIRING");
    if (spec == nullptr) return {};
    const std::vector<std::string> known = bench_serials_from_environment();
    std::string error;
    try {
        apply(spec, known);
    } catch (const wiring_spec_error& e) {
        error = e.what();
    }
    kor::lock_guard lock(m_);
    environment_error_ = error;
    return error;
}

// Nanoseconds times 1000 gives picoseconds, and the shift adds engine::axis_fraction_bits of
// fraction. Negative durations clamp to 0; for example, 5 ns becomes 5000 << axis_fraction_bits.
bench_q wiring_board::to_bench(std::chrono::nanoseconds ns) {
    return (bench_q(uint64_t(std::max<int64_t>(0, ns.count()))) * 1000) << engine::axis_fraction_bits;
}

bench_ps wiring_board::to_ps(bench_q t) { return double(t) / double(engine::axis_one); }

std::chrono::steady_clock::time_point wiring_board::real_time(bench_q t) const {
    const auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::pico>(to_ps(t)));
    kor::lock_guard lock(m_);
    return origin_ + since;
}

// With an external time base, the wired source's serial decides the ppm and the phase. With no
// clock wired, has_clock is false and the rest is left unset. s_clk = 0 is treated as 1 Hz.
run_clock wiring_board::plan(const std::string& serial, uint32_t s_clk, bool external_timebase) const {
    kor::lock_guard lock(m_);
    run_clock c;
    c.armed =
        to_bench(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_));
    c.from = serial;
    if (external_timebase) {
        const auto it = settings_.clocks.find(serial);
        if (it == settings_.clocks.end()) {
            c.has_clock = false;
            c.from.clear();
            return c;
        }
        c.from = it->second;
    }
    const auto p = settings_.ppm.find(c.from);
    c.ppm = p != settings_.ppm.end() ? p->second : default_ppm(c.from);
    const wide_t f = std::max<uint32_t>(s_clk, 1);
    // One nominal period scaled by the clock error, in bench units.
    const wide_t scale = wide_t(std::llround((1.0 + c.ppm * 1e-6) * double(engine::axis_one)));
    // For example, at 100 MHz and 0 ppm, scale = axis_one, so period = 10^12 * axis_one / 10^8 =
    // 10000 ps in bench units.
    c.period = ps_per_second * scale / f;
    // The phase comes from the clock source's serial, so instruments sharing one clock share one
    // sample grid.
    const wide_t phase = c.period * default_phase_permille(c.from) / 1000;
    const auto skew = skew_.find(serial);
    // The skew is looked up by this instrument's own serial, not the clock source's, and only
    // delays the start.
    const bench_q start = c.armed + (skew != skew_.end() ? to_bench(skew->second) : 0);
    // sample0 lies on the grid phase + k * period, with k chosen by engine::first_sample_at for
    // the skewed start.
    c.sample0 = phase + bench_q{engine::first_sample_at(phase, c.period, start)} * c.period;
    // The signals count nominal periods of the configured rate from the origin.
    c.signals.origin = c.sample0 * f / ps_per_second;
    // At 0 ppm, step comes out near axis_one; a clock error moves it by the same factor as the
    // period. It is never below 1.
    c.signals.step = std::max<wide_t>(1, c.period * f / ps_per_second);
    return c;
}

std::optional<trigger_input> wiring_board::input_of(const std::string& serial) const {
    kor::lock_guard lock(m_);
    const auto it = settings_.inputs.find(serial);
    if (it == settings_.inputs.end()) return std::nullopt;
    return it->second;
}

uint64_t wiring_board::output_armed(const std::string& serial, bench_q at, bool polarity) {
    uint64_t token = 0;
    {
        kor::lock_guard lock(m_);
        output_state& o = outputs_[serial];
        // On the very first arming the history starts at the inactive level, so arming itself does
        // not record an edge.
        if (o.changes.empty() && o.version == 0) o.before = !polarity;
        o.polarity = polarity;
        // The new token makes triggered and ended calls from any earlier run of this serial
        // ignored.
        o.token = token = ++tokens_;
        o.pending = true;
        o.change(at, !polarity);
        ++o.version;
    }
    wake();
    return token;
}

void wiring_board::output_triggered(const std::string& serial, uint64_t token, bench_q at) {
    {
        kor::lock_guard lock(m_);
        const auto it = outputs_.find(serial);
        // A stale or unknown token is ignored.
        if (it == outputs_.end() || it->second.token != token) return;
        it->second.pending = false;
        // The output moves to its active level, `polarity`.
        it->second.change(at, it->second.polarity);
        ++it->second.version;
    }
    wake();
}

void wiring_board::output_ended(const std::string& serial, uint64_t token) {
    {
        kor::lock_guard lock(m_);
        const auto it = outputs_.find(serial);
        // Only a run that is still pending can end. Ending does not change the output level.
        if (it == outputs_.end() || it->second.token != token || !it->second.pending) return;
        it->second.pending = false;
        ++it->second.version;
    }
    wake();
}

output_view wiring_board::output(const std::string& serial) const {
    kor::lock_guard lock(m_);
    const auto it = outputs_.find(serial);
    // An instrument never armed since the reset: its output idles low
    // (the default polarity).
    if (it == outputs_.end()) return output_view{};
    // Returns a copy of the history, so readers need no lock afterwards.
    return output_view{it->second.pending, it->second.version, it->second.before, it->second.changes};
}

void wiring_board::listen(const void* key, std::function<void()> wake) {
    kor::lock_guard lock(m_);
    listeners_[key] = std::move(wake);
}

void wiring_board::unlisten(const void* key) {
    kor::lock_guard lock(m_);
    listeners_.erase(key);
}

// The callbacks are copied under the lock and run after it is released, so a callback that takes
// m_ again, or calls listen or unlisten, does not run while m_ is held.
void wiring_board::wake() {
    std::vector<std::function<void()>> calls;
    {
        kor::lock_guard lock(m_);
        for (const auto& [key, fn] : listeners_) calls.push_back(fn);
    }
    for (const auto& fn : calls) fn();
}

// Each output change, delayed by the wire, is mapped to the first sample of the follower's clock
// that sees it. Changes at sample 0 set the starting level, and changes within one sample collapse
// to the last one. The second pass keeps only real level flips. For example, a rise and a fall
// both at sample 5, starting low, leave (5, low), which equals the current level, so no flip is
// produced.
engine::signal input_signal(const output_view& view, const run_clock& clock, std::chrono::nanoseconds delay) {
    const bench_q d = wiring_board::to_bench(delay);
    bool initial = view.before;
    // The output's level from each sample on; several changes within one
    // sample leave the last one's level.
    std::vector<std::pair<sample_t, bool>> at;
    for (const auto& [t, level] : view.changes) {
        const sample_t n = clock.first_at(t + d);
        if (n == 0)
            initial = level;
        else if (!at.empty() && at.back().first == n)
            at.back().second = level;
        else
            at.emplace_back(n, level);
    }
    std::vector<sample_t> flips;
    bool level = initial;
    for (const auto& [n, l] : at) {
        // Entries that are never sampled, or that repeat the current level, produce no flip.
        if (l == level || n == engine::never) continue;
        flips.push_back(n);
        level = l;
    }
    return engine::toggles(initial, std::move(flips));
}

namespace {
// bench::reset() clears the wiring with the rest of the bench.
const bench_reset_hook clear_on_reset([] { wiring_board::get().reset(); });
}  // namespace

}  // namespace orvel_virtual::control

namespace orvel_virtual {

using control::wiring_board;

// Thin public wrappers that copy the views into strings for the board.
void set_bench_axis(bool on) { wiring_board::get().set_axis(on); }
bool bench_axis() { return wiring_board::get().axis_on(); }
void wire_trigger(std::string_view from, std::string_view to, std::chrono::nanoseconds delay) {
    wiring_board::get().wire_trigger(std::string(from), std::string(to), delay);
}
void wire_clock(std::string_view from, std::string_view to) {
    wiring_board::get().wire_clock(std::string(from), std::string(to));
}
void set_clock_error(std::string_view serial, double ppm) {
    wiring_board::get().set_clock_error(std::string(serial), ppm);
}
double clock_error(std::string_view serial) { return wiring_board::get().clock_error(std::string(serial)); }
void set_start_skew(std::string_view serial, std::chrono::nanoseconds skew) {
    wiring_board::get().set_start_skew(std::string(serial), skew);
}
void apply_wiring(std::string_view spec, const std::vector<std::string>& known) {
    wiring_board::get().apply(spec, known);
}

}  // namespace orvel_virtual
