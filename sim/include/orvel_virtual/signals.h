#pragma once
// Signal generators of the virtual instrument's inputs, and the text form in
// which programs choose them (ORVEL_VIRTUAL_SIGNALS).
//
// A signal is a two-level waveform over sample time (sample 0 = the start of the
// instrument's timeline). It is described by a value (`signal`, cheap to copy) and
// walked forward by a `cursor`, which always knows the time of the next change, so
// long constant stretches cost nothing. The same description always yields the
// same waveform (random generators are seeded), which makes it the ground truth
// that tests compare captured transitions with.
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_virtual::engine {

using sample_t = uint64_t;
// "No further change".
inline constexpr sample_t never = std::numeric_limits<sample_t>::max();

// A change of a signal: from sample `sample` on the level is `level`.
struct edge {
    sample_t sample = 0;
    bool level = false;
    bool operator==(const edge&) const = default;
};

// Walks a signal forward. After construction it stands at sample 0.
class cursor {
public:
    virtual ~cursor() = default;
    // Level at the current position.
    bool level() const { return level_; }
    // Sample of the next change (after the current position), or `never`.
    sample_t next() const { return next_; }
    // Moves to next(): the level flips and next() moves to the following change.
    virtual void step() = 0;
    // Moves forward to sample t (not before the current position): level() is the
    // level at t and next() the first change after t.
    virtual void seek(sample_t t) {
        while (next_ <= t) step();
    }

protected:
    bool level_ = false;
    sample_t next_ = never;
};

class signal_def {
public:
    virtual ~signal_def() = default;
    virtual std::unique_ptr<cursor> start() const = 0;
    // The waveform as the bench time axis carries it when this one cannot be
    // started far from sample 0 without walking every change before (null:
    // this one can, and is used as it is). Seeded random edges are drawn in
    // frames there, so that a cursor starts in the frame that holds its
    // position.
    virtual std::shared_ptr<const signal_def> anywhere() const { return nullptr; }
};

// A waveform description; the default is constant low.
class signal {
public:
    signal();
    explicit signal(std::shared_ptr<const signal_def> def) : def_(std::move(def)) {}
    const std::shared_ptr<const signal_def>& def() const { return def_; }

    // A cursor at sample 0.
    std::unique_ptr<cursor> start() const { return def_->start(); }
    bool level_at(sample_t t) const;
    // The changes in [begin, end), in order.
    std::vector<edge> edges(sample_t begin, sample_t end) const;

private:
    std::shared_ptr<const signal_def> def_;
};

// Generators. Invalid parameters throw std::invalid_argument.

signal constant(bool level);
// level(t) = ((t + phase) mod period) < high; 0 < high < period.
signal clock(sample_t period, sample_t high, sample_t phase = 0);
// Bit `bit` of a counter that starts at `start` and counts up every `step` samples.
signal counter_bit(unsigned bit, sample_t step, uint64_t start = 0);
// Low until `start`, then one period of `period` samples per entry of `highs`
// (cycled): high for highs[i] samples (0..period), low for the rest.
signal pwm(sample_t period, std::vector<sample_t> highs, sample_t start = 0);
// Changes after random gaps drawn uniformly from [min_gap, max_gap] (min_gap >= 1);
// the initial level too comes from the seed. On the bench time axis the
// changes are drawn in frames of random_frame_gaps mean gaps, each frame
// seeded on its own and holding an even number of changes (the first frame
// is the same as here up to its last change): a change near a frame's end may
// be dropped, so a gap across a frame boundary can reach 3 * max_gap.
signal random_edges(uint64_t seed, sample_t min_gap, sample_t max_gap);
inline constexpr sample_t random_frame_gaps = 4096;
// Explicit changes: `initial` at sample 0, then a flip at each of `flips`
// (strictly increasing, all > 0).
signal toggles(bool initial, std::vector<sample_t> flips);

// Asynchronous serial line, 8N1, idle high: start bit, 8 data bits LSB first,
// stop bit, then `gap_bits` idle bits before the next character. With `repeat`
// the text starts over after `pause_bits` idle bits.
struct uart_params {
    std::string text;
    double samples_per_bit = 10.0;  // sampling rate / baud rate, >= 1
    sample_t start = 0;             // sample of the first start bit
    unsigned gap_bits = 0;
    bool repeat = true;
    unsigned pause_bits = 20;
};
signal uart(const uart_params& p);

// SPI-like bursts, mode 0: chip select low for the burst, data set up while the
// clock is low and sampled on its rising edge, MSB first. A burst starts every
// `burst_period` samples from `start` (0: a single burst).
enum class spi_line { cs, sck, mosi };
struct spi_params {
    std::vector<uint8_t> bytes;
    sample_t half_period = 4;  // samples per clock half period, >= 1
    sample_t start = 0;
    sample_t burst_period = 0;  // >= the burst length when not 0
};
signal spi(spi_line line, const spi_params& p);

// I2C-like bursts: start condition, 9 clocks per byte (8 data bits MSB first and
// an acknowledge held low), stop condition; both lines idle high. `bytes[0]` is
// sent as the address byte as it is.
enum class i2c_line { scl, sda };
struct i2c_params {
    std::vector<uint8_t> bytes;
    sample_t quarter_period = 3;  // samples per quarter of a clock period, >= 1
    sample_t start = 0;
    sample_t burst_period = 0;  // >= the burst length when not 0; 0: a single burst
};
signal i2c(i2c_line line, const i2c_params& p);

// ---- the signals of one instrument --------------------------------------------

// What an instrument's inputs carry: one signal per channel (channel 0 first;
// missing channels stay low) and the external trigger input.
struct signal_set {
    std::vector<signal> channels;
    signal external;

    const signal& channel(unsigned c) const;
};

// A signal description that cannot be read. what() names the entry:
//   entry 2 "3=clok:4": unknown kind "clok"
class signal_spec_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Reads a specification, `SPEC;SPEC;...` with `SPEC` = `CHANNELS=KIND[:ARG,...]`
// (the grammar is in sim/README.md), for an instrument of `channels` channels.
// Throws signal_spec_error naming the first entry that is malformed, names a
// channel the instrument lacks, or names a channel a second time.
signal_set parse_signals(std::string_view spec, unsigned channels);
// The same for the instrument with serial number `serial`: an entry may name
// an instrument, `SERIAL:CHANNELS=KIND[:ARG,...]`, and then applies to that
// one only, taking precedence over entries without a prefix for the lines it
// names (entries without a prefix apply to every instrument; the plain form
// above applies those only). A non-empty `known` lists the serial numbers a
// prefix may name.
signal_set parse_signals(std::string_view spec, unsigned channels, std::string_view serial,
                         const std::vector<std::string>& known = {});

// The bench a program sees without a specification, as a specification for
// 54 channels; on a smaller instrument default_signals leaves out what lies
// beyond its channels (a bus cut by its end whole, a counter's upper bits).
const char* default_signal_spec();
signal_set default_signals(unsigned channels);

}  // namespace orvel_virtual::engine
