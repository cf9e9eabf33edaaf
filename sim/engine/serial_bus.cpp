// Serial-bus generators: UART text, SPI-like and I2C-like bursts. Each line of a
// bus is its own signal built from the same parameters, so the lines agree.
#include <cmath>
#include <stdexcept>

#include "engine/pattern.h"
#include "engine/signal.h"

namespace orvel_virtual::engine {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

void check_period(sample_t period, sample_t length, const char* what) { require(period == 0 || period > length, what); }

}  // namespace

signal uart(const uart_params& p) {
    require(!p.text.empty(), "uart: empty text");
    require(std::isfinite(p.samples_per_bit) && p.samples_per_bit >= 1.0 && p.samples_per_bit < 1e12,
            "uart: samples per bit out of range");
    const uint64_t char_bits = 10 + uint64_t{p.gap_bits};
    const uint64_t bits = p.text.size() * char_bits + (p.repeat ? p.pause_bits : 0);
    // Bit n starts at round(n * samples_per_bit) after the first start bit.
    const auto bit_start = [&](uint64_t n) { return static_cast<sample_t>(std::llround(n * p.samples_per_bit)); };

    detail::burst b;
    b.idle = true;
    b.start = p.start;
    b.period = p.repeat ? bit_start(bits) : 0;
    for (uint64_t n = 0; n < p.text.size() * char_bits; ++n) {
        const auto ch = static_cast<uint8_t>(p.text[n / char_bits]);
        const uint64_t pos = n % char_bits;
        bool level = true;  // stop bit and gap
        if (pos == 0)
            level = false;  // start bit
        else if (pos <= 8)
            level = (ch >> (pos - 1)) & 1;
        b.assignments.push_back({bit_start(n), level});
    }
    return detail::make_burst_signal(std::move(b));
}

signal spi(spi_line line, const spi_params& p) {
    require(!p.bytes.empty() && p.half_period >= 1, "spi: needs bytes and a half period");
    const sample_t h = p.half_period;
    const sample_t bits = 8 * p.bytes.size();
    // Bit i occupies [h + 2hi, h + 2h(i + 1)): data set at its start, clock up at
    // its middle, down at its end; chip select rises half a period after the last bit.
    const sample_t end = h + 2 * h * bits;
    check_period(p.burst_period, end + h, "spi: burst period shorter than a burst");

    detail::burst b;
    b.start = p.start;
    b.period = p.burst_period;
    switch (line) {
        case spi_line::cs:
            b.idle = true;
            b.assignments = {{0, false}, {end + h, true}};
            break;
        case spi_line::sck:
            b.idle = false;
            for (sample_t i = 0; i < bits; ++i) {
                b.assignments.push_back({2 * h + 2 * h * i, true});
                b.assignments.push_back({3 * h + 2 * h * i, false});
            }
            break;
        case spi_line::mosi:
            b.idle = false;
            for (sample_t i = 0; i < bits; ++i) {
                const bool bit = (p.bytes[i / 8] >> (7 - i % 8)) & 1;
                b.assignments.push_back({h + 2 * h * i, bit});
            }
            b.assignments.push_back({end, false});
            break;
    }
    return detail::make_burst_signal(std::move(b));
}

signal i2c(i2c_line line, const i2c_params& p) {
    require(!p.bytes.empty() && p.quarter_period >= 1, "i2c: needs bytes and a quarter period");
    const sample_t q = p.quarter_period;
    const sample_t bits = 9 * p.bytes.size();
    // Start: SDA falls at 0, SCL at q. Bit i: SDA set at base + q, SCL high
    // at base + 2q and low at base + 4q, base = q + 4qi. Stop: SDA low, SCL
    // high, then SDA high.
    const sample_t end = q + 4 * q * bits;
    check_period(p.burst_period, end + 3 * q, "i2c: burst period shorter than a burst");

    detail::burst b;
    b.idle = true;
    b.start = p.start;
    b.period = p.burst_period;
    if (line == i2c_line::scl) {
        b.assignments.push_back({q, false});
        for (sample_t i = 0; i < bits; ++i) {
            const sample_t base = q + 4 * q * i;
            b.assignments.push_back({base + 2 * q, true});
            b.assignments.push_back({base + 4 * q, false});
        }
        b.assignments.push_back({end + 2 * q, true});
    } else {
        b.assignments.push_back({0, false});
        for (sample_t i = 0; i < bits; ++i) {
            const sample_t pos = i % 9;
            // The ninth clock of each byte carries the acknowledge, held low.
            const bool bit = pos < 8 && ((p.bytes[i / 9] >> (7 - pos)) & 1);
            b.assignments.push_back({q + 4 * q * i + q, bit});
        }
        b.assignments.push_back({end + q, false});
        b.assignments.push_back({end + 3 * q, true});
    }
    return detail::make_burst_signal(std::move(b));
}

}  // namespace orvel_virtual::engine
