#pragma once
// The two GPIO pins of a bridge.
#include <cstdint>

#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"
#include "hw/drivers/ftdi-d3xx/exception.h"

namespace d3xx {

class core;
class ft245;

// GPIO state of one bridge: its handle and the enable and direction masks
// last written (bit n for pin n; direction bit set = output).
class handle_manager {
public:
    handle_manager() = default;
    // The handle of an open bridge, used with the library that opened it.
    explicit handle_manager(const ft245& bridge);

    uint32_t direction = 0;
    uint32_t enable = 0;
    FT_HANDLE handle = nullptr;
    core* library = nullptr;  // null: the library the process settled on
};

class gpio {
public:
    // `gpio_index` is 0 or 1.
    gpio(handle_manager& manager, uint8_t gpio_index);

    err write(bool value);
    bool read();
    // `pull` is the library's 2-bit pull setting of a pin.
    err set_dir_input(uint8_t pull);
    err set_dir_output(bool value);

private:
    core& lib() const;

    handle_manager& manager_;
    uint8_t index_;
    uint32_t mask_;
};

}  // namespace d3xx
