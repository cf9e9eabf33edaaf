/*
 * Defines the byte port and fixes each register field's address, starting bit and width; each
 * kor::regmap derives its byte count and mask from the last two.
 */
#include "hw/drivers/driver-orvx/internal/regmap.h"

namespace orvel {

// Only ports 0 to 3 exist, and the index is checked once here.
spi_port::spi_port(uint8_t index) : index_(index) { KOR_CONTRACT(index < 4); }

void spi_port::put(uint8_t byte) {
    std::lock_guard lock(mutex_);
    tx_.push_back(byte);
}

// Always answers 0xFF, so any reg::get returns the field's all-ones value, for example 7 for the
// 3-bit r5_b2_4.
uint8_t spi_port::take() { return 0xFF; }

std::vector<uint8_t> spi_port::tx_bytes() const {
    std::lock_guard lock(mutex_);
    return tx_;
}

// Arguments are address, bit and width: state_clk_mode at bit 6 with width 2 fits one byte, since
// (6 + 2 + 7) / 8 = 1.
fpga_t::fpga_t(spi_port& port)
    : r5_b0(port, 5, 0, 1),
      r5_b1(port, 5, 1, 1),
      r5_b2_4(port, 5, 2, 3),
      state_clk_source(port, 5, 5, 1),
      state_clk_mode(port, 5, 6, 2),
      r6(port, 6, 0, 8),
      r7(port, 7, 0, 8),
      r8_b0_2(port, 8, 0, 3),
      r9_b0_3(port, 9, 0, 4),
      r10_b0(port, 10, 0, 1),
      r10_b1(port, 10, 1, 1),
      r10_b2(port, 10, 2, 1),
      r10_b3(port, 10, 3, 1),
      r10_b5(port, 10, 5, 1),
      r11(port, 11, 0, 8) {}

// r34 spans 18 bits from bit 0, so it takes (0 + 18 + 7) / 8 = 3 bytes, addresses 0x34 to 0x36.
oci_t::oci_t(spi_port& port)
    : r31_b0_3(port, 0x31, 0, 4),
      r31_b4(port, 0x31, 4, 1),
      r34(port, 0x34, 0, 18),
      r37_a(port, 0x37, 0, 1),
      r37_b(port, 0x37, 0, 1),
      r3d(port, 0x3D, 0, 32),
      r3c_b1(port, 0x3C, 1, 1),
      r41(port, 0x41, 0, 32) {}

}  // namespace orvel
