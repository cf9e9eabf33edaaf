#pragma once
// Register map of the instrument's FPGA as fields on a byte port. The device
// keeps these objects for completeness; every setting actually reaches the
// instrument through the configuration packets, so nothing sends their bytes.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kor_cpp/utils/contract.h"

namespace orvel {

enum class state_clk_mode_t : uint8_t { disable = 0, rising = 1, falling = 2, dual = 3 };
enum class state_clk_source_t : uint8_t { ch9 = 0, ch18 = 1 };

// A byte channel to one of the FPGA ports (0..3). Written bytes are kept in
// the transmit buffer; a read clocks out one byte and gets 0xFF back.
class spi_port {
public:
    explicit spi_port(uint8_t index = 0);

    void put(uint8_t byte);
    uint8_t take();
    uint8_t index() const { return index_; }
    std::vector<uint8_t> tx_bytes() const;

private:
    mutable std::mutex mutex_;
    uint8_t index_;
    std::vector<uint8_t> tx_;
};

// One register field.
template <typename T>
class reg {
public:
    struct field_t {
        uint32_t address = 0;
        uint8_t bit = 0;
        uint8_t width = 0;
        uint8_t bytes = 0;
        uint8_t mask = 0;
    };

    reg(spi_port& port, field_t field) : port_(port), field_(field), mask_(field.mask) {
        // The top address bit is the write flag.
        KOR_CONTRACT(field.address + field.bytes <= 0x7F);
    }
    virtual ~reg() = default;

    // Each byte n is sent as (address + n) | flag followed by the data byte
    // for a write, or answered by the port for a read.
    virtual void read_reg(uint32_t address, uint8_t count, std::vector<uint8_t>& out) {
        KOR_CONTRACT(address + count <= 0x7F);
        out.clear();
        for (uint8_t i = 0; i < count; ++i) {
            port_.put(uint8_t((address + i) | read_flag_));
            out.push_back(port_.take());
        }
    }
    virtual void write_reg(uint32_t address, std::span<const uint8_t> bytes) {
        KOR_CONTRACT(address + bytes.size() <= 0x7F);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            port_.put(uint8_t((address + n) | write_flag_));
            port_.put(bytes[n]);
        }
    }

    // Writes `value` into the field's bits (the other bits of its bytes are sent as 0).
    void set(T value) {
        const uint64_t bits = (uint64_t(value) & width_mask()) << field_.bit;
        std::vector<uint8_t> bytes(field_.bytes);
        for (uint8_t n = 0; n < field_.bytes; ++n) bytes[n] = uint8_t(bits >> (8 * n));
        write_reg(field_.address, bytes);
    }
    T get() {
        std::vector<uint8_t> bytes;
        read_reg(field_.address, field_.bytes, bytes);
        uint64_t bits = 0;
        for (std::size_t n = 0; n < bytes.size(); ++n) bits |= uint64_t(bytes[n]) << (8 * n);
        return T((bits >> field_.bit) & width_mask());
    }

    const field_t& field() const { return field_; }
    uint8_t mask() const { return mask_; }

private:
    uint64_t width_mask() const { return field_.width >= 64 ? ~uint64_t(0) : (uint64_t(1) << field_.width) - 1; }

    spi_port& port_;
    field_t field_;
    uint8_t mask_;
    uint8_t write_flag_ = 0x80;
    uint8_t read_flag_ = 0x00;
};

}  // namespace orvel

namespace kor {

// A register field whose byte count and mask follow from its position and width.
template <typename T>
class regmap : public orvel::reg<T> {
public:
    regmap(orvel::spi_port& port, uint32_t address, uint8_t bit, uint8_t width)
        : orvel::reg<T>(port, {address, bit, width, uint8_t((bit + width + 7) / 8),
                               uint8_t(width >= 8 ? 0xFF : (1u << width) - 1)}) {}
};

}  // namespace kor

namespace orvel {

// Sampling and clocking registers, from address 5.
struct fpga_t {
    static constexpr uint32_t base = 5;
    explicit fpga_t(spi_port& port);

    kor::regmap<bool> r5_b0, r5_b1;
    kor::regmap<unsigned char> r5_b2_4;
    kor::regmap<state_clk_source_t> state_clk_source;
    kor::regmap<state_clk_mode_t> state_clk_mode;
    kor::regmap<unsigned char> r6, r7, r8_b0_2, r9_b0_3;
    kor::regmap<bool> r10_b0, r10_b1, r10_b2, r10_b3, r10_b5;
    kor::regmap<unsigned char> r11;
};

// Output-engine registers, from address 0x31.
struct oci_t {
    static constexpr uint32_t base = 0x31;
    explicit oci_t(spi_port& port);

    kor::regmap<unsigned char> r31_b0_3;
    kor::regmap<bool> r31_b4;
    kor::regmap<unsigned int> r34;
    kor::regmap<bool> r37_a, r37_b;
    kor::regmap<unsigned int> r3d;
    kor::regmap<bool> r3c_b1;
    kor::regmap<unsigned int> r41;
};

}  // namespace orvel
