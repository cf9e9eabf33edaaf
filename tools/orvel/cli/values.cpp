/*
 * Turns option text typed by people into numbers and library structs. number_and_unit separates a
 * leading non-negative number from its suffix. si_factor and whole then turn that pair into exact
 * integers for rates and counts, while parse_duration, parse_position and parse_millivolts apply
 * their own units. parse_channels expands lists and ranges into validated picks sorted by number,
 * and parse_trigger and trigger_text convert between text and trigger descriptions. The model
 * queries read the table behind orvel_tools::find_model and find_model_of_serial.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>

#include "models.h"

namespace orvel_cli {

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter keeps tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Splits "1.5kHz" into 1.5 and "khz"; the number must be finite and >= 0.
std::pair<double, std::string> number_and_unit(const std::string& text, const char* what) {
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
    double v = 0;
    const auto r = std::from_chars(b, e, v);
    // from_chars accepts "inf" and "nan", and isfinite turns those away; a leading '-' parses, and
    // v < 0 rejects it.
    if (r.ec != std::errc() || !std::isfinite(v) || v < 0)
        throw std::invalid_argument(std::string("invalid ") + what + " \"" + text + "\"");
    std::string unit(r.ptr, e);
    unit.erase(std::remove_if(unit.begin(), unit.end(), [](unsigned char c) { return std::isspace(c); }), unit.end());
    return {v, unit};
}

// Rates and counts have no sub-unit multiples, so "m" is mega as "M" (as
// sigrok reads "250m").
double si_factor(const std::string& prefix) {
    const std::string p = lower(prefix);
    if (p.empty()) return 1;
    if (p == "k") return 1e3;
    if (p == "m") return 1e6;
    if (p == "g") return 1e9;
    // 0 means an unknown prefix, and every caller rejects it.
    return 0;
}

uint64_t whole(double v, const std::string& text, const char* what) {
    const double r = std::round(v);
    // The tolerance is relative. "2.0000001M" gives 2000000.1, which is within 2 and becomes
    // 2000000, while a count of 1.5 is rejected. The 1.8e19 bound keeps the cast below the uint64
    // maximum.
    if (std::fabs(v - r) > 1e-6 * std::max(1.0, r) || r > 1.8e19)
        throw std::invalid_argument(std::string("invalid ") + what + " \"" + text + "\": not a whole number");
    return static_cast<uint64_t>(r);
}

unsigned parse_index(const std::string& s, const std::string& text) {
    unsigned v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check rejects "3x", and the empty check catches the empty end of "3-" or an item
    // between two commas.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw std::invalid_argument("invalid channel \"" + s + "\" in \"" + text + "\"");
    return v;
}

// "D5". (Built by appending: g++ 12 warns falsely about "D" + std::string.)
std::string default_name(unsigned n) {
    std::string name = "D";
    name += std::to_string(n);
    return name;
}

}  // namespace

uint64_t parse_rate(const std::string& text) {
    auto [v, unit] = number_and_unit(text, "sample rate");
    // The "hz" suffix is removed in any case, then the prefix is read: "250MHz" gives "M", so 1e6
    // and 250000000 Hz. "Hz" alone leaves "" and a factor of 1.
    if (unit.size() >= 2 && lower(unit.substr(unit.size() - 2)) == "hz") unit.resize(unit.size() - 2);
    const double f = si_factor(unit);
    if (f == 0) throw std::invalid_argument("invalid sample rate \"" + text + "\": unknown unit \"" + unit + "\"");
    const uint64_t hz = whole(v * f, text, "sample rate");
    // A rate of 0 is refused, whereas parse_count accepts 0.
    if (hz == 0) throw std::invalid_argument("invalid sample rate \"" + text + "\": must be above 0");
    return hz;
}

uint64_t parse_count(const std::string& text) {
    auto [v, unit] = number_and_unit(text, "sample count");
    const double f = si_factor(unit);
    if (f == 0) throw std::invalid_argument("invalid sample count \"" + text + "\": unknown unit \"" + unit + "\"");
    return whole(v * f, text, "sample count");
}

double parse_duration(const std::string& text) {
    auto [v, unit] = number_and_unit(text, "time");
    static const struct {
        const char* unit;
        double seconds;
    } units[] = {{"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}};
    // Units are matched case-sensitively: "80ms" works, "80MS" is rejected.
    for (const auto& u : units)
        if (unit == u.unit) return v * u.seconds;
    throw std::invalid_argument("invalid time \"" + text + "\": give a unit (s, ms, us, ns)");
}

uint64_t parse_position(const std::string& text, uint64_t rate) {
    const std::string t = lower(text);
    // A trailing s or S marks a time. For example, "80us" at rate 250000000 gives 8e-5 × 2.5e8 =
    // 20000 samples; "20k" is read as a count.
    if (!t.empty() && t.back() == 's') {
        const double samples = std::round(parse_duration(text) * static_cast<double>(rate));
        if (!(samples >= 0 && samples < 1.8e19)) throw std::invalid_argument("invalid position \"" + text + "\"");
        return static_cast<uint64_t>(samples);
    }
    return parse_count(text);
}

uint16_t parse_millivolts(const std::string& text) {
    auto [v, unit] = number_and_unit(text, "voltage");
    const std::string u = lower(unit);
    double mv;
    // A bare number means volts: "1.5" gives 1500.
    if (u.empty() || u == "v")
        mv = v * 1000;
    else if (u == "mv")
        mv = v;
    else
        throw std::invalid_argument("invalid voltage \"" + text + "\": give volts (1.5V) or millivolts (1500mV)");
    // The range is checked before narrowing to uint16_t; lround then rounds to whole millivolts,
    // so "3.3V" gives 3300.
    if (mv > 65535) throw std::invalid_argument("invalid voltage \"" + text + "\": too high");
    return static_cast<uint16_t>(std::lround(mv));
}

uint16_t parse_supply_millivolts(const std::string& text) {
    const uint16_t mv = parse_millivolts(text);
    // 0 skips the range check and means the supply is off.
    if (mv != 0 && (mv < ORVELAPI_VCC_GEN_MIN_MV || mv > ORVELAPI_VCC_GEN_MAX_MV))
        throw std::invalid_argument("invalid supply voltage \"" + text +
                                    "\": the instrument's output supply is 1.8 V to 3.3 V, or 0 for off");
    return mv;
}

std::vector<channel_pick> parse_channels(const std::string& text, unsigned count) {
    std::vector<channel_pick> picks;
    std::set<unsigned> seen;
    auto add = [&](unsigned n, std::string name) {
        if (n >= count)
            throw std::invalid_argument("channel " + std::to_string(n) + " does not exist: this instrument has " +
                                        std::to_string(count) + " channels (0-" + std::to_string(count - 1) + ")");
        // seen spans every item, so "0-3,2" fails on channel 2.
        if (!seen.insert(n).second) throw std::invalid_argument("channel " + std::to_string(n) + " is listed twice");
        picks.push_back({n, name.empty() ? default_name(n) : std::move(name)});
    };
    size_t pos = 0;
    // A trailing comma leaves an empty last item, which parse_index rejects.
    if (text.empty()) throw std::invalid_argument("empty channel list");
    // Each pass takes the text up to the next comma or the end; "0-2,5=rx" gives "0-2", then
    // "5=rx", and the loop stops after the item that reaches the end.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        std::string name;
        // The name is whatever follows the first '='; "5=rx" gives channel "5" named "rx".
        if (const auto eq = item.find('='); eq != std::string::npos) {
            name = item.substr(eq + 1);
            item.resize(eq);
            if (name.empty()) throw std::invalid_argument("empty channel name in \"" + text + "\"");
        }
        if (const auto dash = item.find('-'); dash != std::string::npos) {
            if (!name.empty()) throw std::invalid_argument("a range cannot be renamed: \"" + text + "\"");
            // "-3" and "3-" both fail here, because one side is empty.
            const unsigned a = parse_index(item.substr(0, dash), text), b = parse_index(item.substr(dash + 1), text);
            if (b < a) throw std::invalid_argument("invalid channel range \"" + item + "\"");
            for (unsigned n = a; n <= b; ++n) add(n, "");
        } else {
            add(parse_index(item, text), name);
        }
        if (comma == text.size()) break;
    }
    // The order of the result does not depend on how the text is ordered: "5,0-1" gives 0, 1, 5.
    std::sort(picks.begin(), picks.end(), [](const auto& x, const auto& y) { return x.number < y.number; });
    // A name is what a file's reader finds a channel by: two channels never share one
    // (also not a name given and the default name of another channel, "3=D4,4").
    for (std::size_t i = 0; i < picks.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (picks[i].name == picks[j].name)
                throw std::invalid_argument("channel name \"" + picks[i].name + "\" is given to channels " +
                                            std::to_string(picks[j].number) + " and " +
                                            std::to_string(picks[i].number));
    return picks;
}

std::vector<channel_pick> all_channels(unsigned count) {
    std::vector<channel_pick> picks;
    // Channels 0 to count-1, named D0 upward.
    for (unsigned n = 0; n < count; ++n) picks.push_back({n, default_name(n)});
    return picks;
}

orvelapi_trigger_description_t parse_trigger(const std::string& text) {
    // Without a colon, how is empty and matches no edge, so "5" alone is rejected.
    const auto colon = text.find(':');
    const std::string where = lower(text.substr(0, colon));
    const std::string how = colon == std::string::npos ? "" : lower(text.substr(colon + 1));
    const std::string hint = " (give CHANNEL:rising|falling|change, any:change or ext:rising|falling)";
    if (where == "ext") {
        // Channel -1 is used when no single channel applies, for external and any-channel
        // triggers.
        if (how == "rising") return {TRG_EXT_RISING, -1};
        if (how == "falling") return {TRG_EXT_FALLING, -1};
        throw std::invalid_argument("invalid trigger \"" + text + "\"" + hint);
    }
    if (where == "any") {
        if (how == "change") return {TRG_CHANGE, -1};
        throw std::invalid_argument("invalid trigger \"" + text + "\": any channel only triggers on change" + hint);
    }
    unsigned ch = 0;
    const auto r = std::from_chars(where.data(), where.data() + where.size(), ch);
    // "any" and "ext" are handled above, so what is left must be a plain number.
    if (where.empty() || r.ec != std::errc() || r.ptr != where.data() + where.size())
        throw std::invalid_argument("invalid trigger \"" + text + "\"" + hint);
    // The instrument's simple triggers watch the first channel group.
    if (ch > 17) throw std::invalid_argument("invalid trigger \"" + text + "\": trigger channels are 0-17");
    // The cast fits because ch is at most 17.
    const auto c = static_cast<int8_t>(ch);
    if (how == "rising") return {TRG_RISING, c};
    if (how == "falling") return {TRG_FALLING, c};
    if (how == "change") return {TRG_CHANGE, c};
    throw std::invalid_argument("invalid trigger \"" + text + "\"" + hint);
}

std::string trigger_text(const orvelapi_trigger_description_t& t) {
    // A negative channel is printed as "any"; the external cases ignore the channel.
    const std::string ch = t.channel < 0 ? "any" : std::to_string(t.channel);
    switch (t.type) {
        case TRG_RISING:
            return ch + ":rising";
        case TRG_FALLING:
            return ch + ":falling";
        case TRG_CHANGE:
            return ch + ":change";
        case TRG_EXT_RISING:
            return "ext:rising";
        case TRG_EXT_FALLING:
            return "ext:falling";
        case TRG_NOTRIG:
            return "none";
    }
    // Reached only for a type value outside the listed cases.
    return "?";
}

std::optional<orvelapi_model_t> model_of_serial(const std::string& serial) {
    // A serial that matches no row gives nullopt; the lookups below give 0 or "unknown model" for
    // an unknown model.
    const auto* row = orvel_tools::find_model_of_serial(serial);
    if (!row) return std::nullopt;
    return row->model;
}

unsigned channel_count(orvelapi_model_t model) {
    const auto* row = orvel_tools::find_model(model);
    return row ? row->channels : 0;
}

unsigned group_count(orvelapi_model_t model) {
    const auto* row = orvel_tools::find_model(model);
    return row ? row->groups : 0;
}

const char* model_name(orvelapi_model_t model) {
    const auto* row = orvel_tools::find_model(model);
    return row ? row->name : "unknown model";
}

}  // namespace orvel_cli
