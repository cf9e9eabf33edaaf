// The text form of an instrument's signals (ORVEL_VIRTUAL_SIGNALS):
//   SPEC;SPEC;...   SPEC = CHANNELS=KIND[:ARG,ARG...]   CHANNELS = N | N-M | ext
// All times are in samples of the sampling clock.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "engine/signal.h"

namespace orvel_virtual::engine {

// The built-in bench, parsed by default_signals with clipping on. It names channels 0 to 53 and
// the external input, and leaves 33 to 35 as default-constructed signals. On a smaller instrument,
// parse drops or shortens the entries that run past its end, so this one string serves every
// channel count.
const char* default_signal_spec() {
    return "0=clock:20;"
           "1=clock:250,50;"
           "2=clock:100000,25000,12500;"
           "3-5=spi:20,9F0000A55AC3;"
           "6-7=i2c:50,A0105A;"
           "8=uart:2170,Hello from the virtual ORVEL!;"
           "9=random:7,5,5000;"
           "10-29=counter:16;"
           "30-31=random:31,100,100000;"
           "32=edges:0,1000,1001,5000000,10000000;"
           "36=clock:1000000,500000;"
           "37-40=random:100,20,20000;"
           "41=uart:217,fast line;"
           "42-44=spi:4,0123456789ABCDEF;"
           "45-46=i2c:10,A1FF00;"
           "47=clock:70,30;"
           "48-53=counter:100000;"
           "ext=clock:4000000,2000000";
}

// Any index at or past the set's size gets one shared default-constructed signal. It is a
// function-local static that lives for the whole program, so callers may ask for channels the set
// never filled, with no bounds check or exception.
const signal& signal_set::channel(unsigned c) const {
    static const signal low;
    return c < channels.size() ? channels[c] : low;
}

namespace {

// Idle time around the bursts of the serial buses, in bus time units.
constexpr sample_t uart_pause_bits = 20;
// The first burst of a serial bus starts after 16 bus units, where a unit is the SPI half period
// or the I2C quarter period: "spi:20" starts at 16 * 20 = 320 samples.
constexpr sample_t burst_lead_units = 16;
// This is added to a burst's own length to give its repeat period, so the bus stays quiet for 32
// units between bursts.
constexpr sample_t burst_pause_units = 32;

// Strips only spaces and tabs. An empty or all-blank view becomes empty, which number and decimal
// then reject.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

struct failure {
    std::string why;
};

[[noreturn]] void fail(std::string why) { throw failure{std::move(why)}; }

// The whole trimmed text must be decimal digits. An empty text, a sign, trailing characters or a
// value beyond 64 bits (from_chars fails) all throw, naming the field.
uint64_t number(std::string_view text, const char* what) {
    text = trim(text);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        fail(std::string(what) + " \"" + std::string(text) + "\" is not a whole number");
    return v;
}

// from_chars accepts "inf" and "nan" for a double, so the isfinite check is what rejects them.
double decimal(std::string_view text, const char* what) {
    text = trim(text);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        fail(std::string(what) + " \"" + std::string(text) + "\" is not a number");
    return v;
}

// Takes hex digit pairs in order, the first pair becoming the first byte: "A0105A" gives three
// bytes. An odd digit count, or a pair holding a non-hex character, fails.
std::vector<uint8_t> hex_bytes(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() % 2 != 0) fail("HEXBYTES needs an even number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            fail(std::string(text.substr(i, 2)).append(" is not a hex byte"));
        out.push_back(b);
    }
    return out;
}

// Keeps empty pieces and always returns at least one: "a;;b" gives three pieces and "" gives one
// empty piece. Callers must skip or reject blanks themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        const size_t end = s.find(sep, pos);
        out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) return out;
        pos = end + 1;
    }
}

// The channels an entry names: [first, last], or the external input.
struct target {
    bool external = false;
    unsigned first = 0, last = 0;
    unsigned count() const { return external ? 1 : last - first + 1; }
};

// Channel numbers are checked against the instrument by the caller.
target parse_target(std::string_view text) {
    // Accepts "ext", "N" or "N-M"; "3 - 5" also works because number trims each side. The 0xFFFF
    // cap keeps the narrowing to unsigned and count() exact.
    text = trim(text);
    target t;
    if (text == "ext") {
        t.external = true;
        return t;
    }
    const auto dash = text.find('-');
    const uint64_t first = number(text.substr(0, dash), "channel");
    const uint64_t last = dash == std::string_view::npos ? first : number(text.substr(dash + 1), "channel");
    if (last < first) fail("channel range " + std::string(text) + " runs backwards");
    if (last > 0xFFFF) fail("channel " + std::to_string(last) + " is out of range");
    t.first = unsigned(first);
    t.last = unsigned(last);
    return t;
}

// One entry made into signals: one per named line, in order.
std::vector<signal> make_lines(std::string_view kind, std::string_view args, bool has_args, const target& t) {
    // Each branch returns exactly n signals in channel order; parse relies on this when it indexes
    // lines[k].
    const unsigned n = t.count();
    // has_args tells "clock" from "clock:". A bare colon yields one empty argument, which number
    // rejects, while no colon yields none.
    const auto list = has_args ? split(args, ',') : std::vector<std::string_view>{};
    const auto want = [&](size_t min, size_t max, const char* form) {
        if (list.size() < min || list.size() > max) fail(std::string(kind) + " takes " + form);
    };
    std::vector<signal> out;
    if (kind == "low" || kind == "high") {
        if (has_args) fail(std::string(kind) + " takes no arguments");
        out.assign(n, constant(kind == "high"));
    } else if (kind == "clock") {
        want(1, 3, "PERIOD[,HIGH[,PHASE]]");
        const sample_t period = number(list[0], "PERIOD");
        // Without HIGH, the high time is half the period, rounded down: "clock:250" gives 125.
        const sample_t high = list.size() > 1 ? number(list[1], "HIGH") : period / 2;
        const sample_t phase = list.size() > 2 ? number(list[2], "PHASE") : 0;
        if (period < 2 || high == 0 || high >= period) fail("clock needs PERIOD >= 2 and 0 < HIGH < PERIOD");
        out.assign(n, clock(period, high, phase));
    } else if (kind == "counter") {
        want(1, 1, "STEP");
        const sample_t step = number(list[0], "STEP");
        if (step == 0) fail("counter needs STEP >= 1");
        // Line b gets bit b, counted from the entry's first channel, so "10-29=counter:16" puts
        // bit 0 on channel 10 and bit 19 on channel 29.
        for (unsigned b = 0; b < n; ++b) out.push_back(counter_bit(b, step));
    } else if (kind == "uart") {
        // The text is everything after the first comma, commas included.
        const auto comma = args.find(',');
        // Only the first comma of the raw args is sought, so commas in the text survive. A ';'
        // cannot appear, because parse splits entries on it first.
        if (!has_args || comma == std::string_view::npos) fail("uart takes SAMPLES_PER_BIT,TEXT");
        const double spb = decimal(args.substr(0, comma), "SAMPLES_PER_BIT");
        const std::string text(args.substr(comma + 1));
        if (text.empty()) fail("uart needs a TEXT");
        if (!(spb >= 1.0 && spb < 1e9)) fail("uart needs 1 <= SAMPLES_PER_BIT < 1e9");
        uart_params p;
        p.text = text;
        p.samples_per_bit = spb;
        // The first start bit follows 20 bit times of idle, rounded to a whole sample: 217 samples
        // per bit gives 4340.
        p.start = static_cast<sample_t>(std::llround(double(uart_pause_bits) * spb));
        p.pause_bits = unsigned(uart_pause_bits);
        out.assign(n, uart(p));
    } else if (kind == "spi") {
        want(2, 2, "HALF_PERIOD,HEXBYTES");
        if (t.external || n != 3) fail("spi needs three channels (cs, sck, mosi)");
        spi_params p;
        p.half_period = number(list[0], "HALF_PERIOD");
        p.bytes = hex_bytes(list[1]);
        if (p.half_period == 0) fail("spi needs HALF_PERIOD >= 1");
        p.start = burst_lead_units * p.half_period;
        // A burst lasts (2 + 16 * bytes) half periods until chip select rises, so 32 quiet half
        // periods follow. For six bytes at "spi:20", the start is 320 and the period is (2 + 96 +
        // 32) * 20 = 2600, against a burst of 1960.
        p.burst_period = (2 + 16 * p.bytes.size() + burst_pause_units) * p.half_period;
        for (auto line : {spi_line::cs, spi_line::sck, spi_line::mosi}) out.push_back(spi(line, p));
    } else if (kind == "i2c") {
        want(2, 2, "QUARTER_PERIOD,HEXBYTES");
        if (t.external || n != 2) fail("i2c needs two channels (scl, sda)");
        i2c_params p;
        p.quarter_period = number(list[0], "QUARTER_PERIOD");
        p.bytes = hex_bytes(list[1]);
        if (p.quarter_period == 0) fail("i2c needs QUARTER_PERIOD >= 1");
        p.start = burst_lead_units * p.quarter_period;
        // An I2C burst spans (4 + 36 * bytes) quarter periods: each byte is nine bits of four
        // quarters, plus start and stop. "i2c:50,A0105A" gives a start of 800 and a period of (4 +
        // 108 + 32) * 50 = 7200.
        p.burst_period = (4 + 36 * p.bytes.size() + burst_pause_units) * p.quarter_period;
        for (auto line : {i2c_line::scl, i2c_line::sda}) out.push_back(i2c(line, p));
    } else if (kind == "random") {
        want(3, 3, "SEED,MIN_GAP,MAX_GAP");
        const uint64_t seed = number(list[0], "SEED");
        const sample_t min_gap = number(list[1], "MIN_GAP");
        const sample_t max_gap = number(list[2], "MAX_GAP");
        if (min_gap == 0 || max_gap < min_gap || max_gap >= never / 2) fail("random needs 1 <= MIN_GAP <= MAX_GAP");
        // Channel N + k draws from SEED + k.
        for (unsigned k = 0; k < n; ++k) out.push_back(random_edges(seed + k, min_gap, max_gap));
    } else if (kind == "edges") {
        if (list.empty()) fail("edges takes INITIAL,S1,S2,...");
        const uint64_t initial = number(list[0], "INITIAL");
        if (initial > 1) fail("edges needs INITIAL 0 or 1");
        std::vector<sample_t> flips;
        for (size_t i = 1; i < list.size(); ++i) {
            const sample_t s = number(list[i], "sample");
            // S1 must be at least 1 and each later sample strictly larger: "0,1000,1001" passes,
            // while "0,5,5" fails.
            if (s == 0 || (!flips.empty() && s <= flips.back())) fail("edges needs samples that increase from 1");
            flips.push_back(s);
        }
        out.assign(n, toggles(initial == 1, std::move(flips)));
    } else {
        fail("unknown kind \"" + std::string(kind) + "\"");
    }
    return out;
}

// Entries may name one instrument, "SERIAL:CHANNELS=KIND...": a ':' before the
// first '=' (CHANNELS never holds one). They apply to that instrument only
// and take precedence over entries without a prefix for the lines they name.
signal_set parse(std::string_view spec, unsigned channels, bool clip, std::string_view serial = {},
                 const std::vector<std::string>& known = {}) {
    // Builds the set in one pass over the ';'-separated entries. Any failure stops the parse, so a
    // spec either yields a complete set or throws signal_spec_error. Channels that no entry names
    // stay default-constructed.
    signal_set out;
    out.channels.resize(channels);
    // Per line: named by an entry without a prefix, by one for this instrument.
    std::vector<bool> named(channels, false), named_own(channels, false);
    bool external_named = false, external_own = false;
    unsigned index = 0;
    // index counts every piece, blank ones included, so a message gives the entry's position in
    // the spec: in ";;0=low" that entry is entry 3.
    for (std::string_view raw : split(spec, ';')) {
        ++index;
        const std::string_view entry = trim(raw);
        if (entry.empty()) continue;
        try {
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) fail("expected CHANNELS=KIND");
            std::string_view lines_text = entry.substr(0, eq);
            bool own = false;
            if (const auto colon = lines_text.find(':'); colon != std::string_view::npos) {
                const std::string_view prefix = trim(lines_text.substr(0, colon));
                if (prefix.empty()) fail("expected SERIAL: before the channels");
                if (!known.empty() && std::find(known.begin(), known.end(), prefix) == known.end())
                    fail("unknown instrument " + std::string(prefix));
                lines_text = lines_text.substr(colon + 1);
                // With no serial given, as in the first parse_signals overload, no prefix can
                // match (an empty prefix was refused above), so prefixed entries are only checked.
                own = prefix == serial;
                // Checked as any entry, applied by its own instrument only.
                if (!own) {
                    // Only the channel syntax of a foreign entry is checked. Its kind, its
                    // arguments and whether its channels fit this instrument are not examined, and
                    // it marks nothing as named.
                    parse_target(lines_text);
                    continue;
                }
            }
            target t = parse_target(lines_text);
            const std::string_view rest = trim(entry.substr(eq + 1));
            const auto colon = rest.find(':');
            const std::string_view kind = trim(rest.substr(0, colon));
            const std::string_view args = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            if (kind.empty()) fail("expected a KIND after '='");
            if (!t.external && t.last >= channels) {
                if (!clip)
                    fail("channel " + std::to_string(t.last) + " is beyond the instrument's " +
                         std::to_string(channels) + " channels");
                // The default bench on a smaller instrument: a bus cut by its
                // end is left out whole, other entries keep their first lines.
                if (t.first >= channels || kind == "spi" || kind == "i2c") continue;
                // On a 16-channel instrument, "10-29=counter:16" keeps channels 10 to 15 with bits
                // 0 to 5. On a 7-channel instrument, "6-7=i2c" is dropped whole.
                t.last = channels - 1;
            }
            std::vector<signal> lines = make_lines(kind, args, colon != std::string_view::npos, t);
            if (t.external) {
                bool& twice = own ? external_own : external_named;
                if (twice) fail("the external input is named twice");
                twice = true;
                // An own entry always overwrites, and an unprefixed one fills the input only if no
                // own entry has, so entry order does not decide precedence.
                if (own || !external_own) out.external = lines.front();
                continue;
            }
            for (unsigned k = 0; k < t.count(); ++k) {
                const unsigned c = t.first + k;
                auto& marks = own ? named_own : named;
                // Own and unprefixed entries keep separate marks, so a channel may be named once
                // by each, but not twice by either kind.
                if (marks[c]) fail("channel " + std::to_string(c) + " is named twice");
                marks[c] = true;
                if (own || !named_own[c]) out.channels[c] = lines[k];
            }
        } catch (const failure& f) {
            // Wraps parser failures, and below it the generators' invalid_argument (for example a
            // serial-bus period check), adding the 1-based entry position and the trimmed entry
            // text.
            throw signal_spec_error("entry " + std::to_string(index) + " \"" + std::string(entry) + "\": " + f.why);
        } catch (const std::invalid_argument& e) {
            throw signal_spec_error("entry " + std::to_string(index) + " \"" + std::string(entry) + "\": " + e.what());
        }
    }
    return out;
}

}  // namespace

signal_set parse_signals(std::string_view spec, unsigned channels) { return parse(spec, channels, false); }

signal_set parse_signals(std::string_view spec, unsigned channels, std::string_view serial,
                         const std::vector<std::string>& known) {
    return parse(spec, channels, false, serial, known);
}

// The only caller with clip on: the bench is cut to fit instead of failing.
signal_set default_signals(unsigned channels) { return parse(default_signal_spec(), channels, true); }

}  // namespace orvel_virtual::engine
