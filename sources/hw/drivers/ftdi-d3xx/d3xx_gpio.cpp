/*
 * Drives the bridge's two GPIO pins through the D3XX library on the handle that a shared
 * handle_manager holds. Each gpio keeps a one-bit mask for its pin. Direction changes set the
 * pin's pull or level first, then enable the pins. The new bits are recorded in the manager so
 * that the other pin's settings are written back unchanged. Every call marks the bridge in use
 * before checking the handle.
 */
#include "hw/drivers/ftdi-d3xx/d3xx_gpio.h"

#include "hw/drivers/ftdi-d3xx/core.h"
#include "hw/drivers/ftdi-d3xx/ft245.h"
#include "kor_cpp/utils/contract.h"

namespace d3xx {

handle_manager::handle_manager(const ft245& bridge) : handle(bridge.handle()), library(bridge.library()) {}

gpio::gpio(handle_manager& manager, uint8_t gpio_index) : manager_(manager), index_(gpio_index), mask_(0) {
    KOR_CONTRACT(gpio_index < 2);
    // Pin 1 gives mask 0b10, and write(true) on it sends value 0b10 under that mask.
    mask_ = uint32_t(1) << gpio_index;
}

core& gpio::lib() const {
    ft245::set_inuse();
    core& settled = core::selected(true);  // also makes sure both libraries are loaded
    // A manager with no library of its own uses the one the process settled on.
    return manager_.library != nullptr ? *manager_.library : settled;
}

err gpio::write(bool value) {
    core& l = lib();
    if (manager_.handle == nullptr) return FT_DEVICE_NOT_OPENED;
    return err(l.FT_WriteGPIO(manager_.handle, mask_, uint32_t(value) << index_));
}

bool gpio::read() {
    core& l = lib();
    if (manager_.handle == nullptr) return false;
    uint32_t value = 0;
    if (l.FT_ReadGPIO(manager_.handle, &value) != FT_OK) return false;
    return (value & mask_) != 0;
}

err gpio::set_dir_input(uint8_t pull) {
    core& l = lib();
    if (manager_.handle == nullptr) return FT_DEVICE_NOT_OPENED;
    // Pull takes two bits per pin: pull 2 on pin 1 becomes 0b10 << 2 = 0b1000.
    err status = err(l.FT_SetGPIOPull(manager_.handle, mask_, uint32_t(pull & 0x3u) << (2 * index_)));
    if (status == FT_OK)
        status = err(l.FT_EnableGPIO(manager_.handle, manager_.enable | mask_, manager_.direction & ~mask_));
    // The recorded masks change whatever the status.
    manager_.enable |= mask_;
    manager_.direction &= ~mask_;
    return status;
}

err gpio::set_dir_output(bool value) {
    core& l = lib();
    if (manager_.handle == nullptr) return FT_DEVICE_NOT_OPENED;
    err status = err(l.FT_WriteGPIO(manager_.handle, mask_, uint32_t(value) << index_));
    if (status == FT_OK)
        status = err(l.FT_EnableGPIO(manager_.handle, manager_.enable | mask_, manager_.direction | mask_));
    manager_.enable |= mask_;
    manager_.direction |= mask_;
    return status;
}

}  // namespace d3xx
