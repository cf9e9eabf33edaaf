#pragma once
// Helpers shared by the transport tests: a log sink that tests can wait on,
// an independent frame encoder, polling with a failure guard, and the
// process CPU clock used to tell an idle thread from a spinning one.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/orvel/communication.h"
#include "orvel_virtual/bench.h"

namespace transport_test {

using namespace std::chrono_literals;

// Generous guard for waits that normally end within milliseconds.
inline constexpr auto guard = 5s;

class log_sink {
public:
    log_sink()
        : fn([this](std::string line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(std::move(line));
              cv_.notify_all();
          }) {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = guard) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }

    const std::function<void(std::string)> fn;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// CRC-16/CCITT-FALSE, bit by bit: deliberately not the production table.
inline uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// marker | length | endpoint | payload | ack | CRC, as the instrument sends it.
inline std::vector<uint8_t> frame_bytes(uint8_t ep, const std::vector<uint8_t>& payload, uint8_t ack = 0) {
    std::vector<uint8_t> block{ep};
    block.insert(block.end(), payload.begin(), payload.end());
    block.push_back(ack);
    const uint16_t crc = crc16(block);
    block.push_back(uint8_t(crc >> 8));
    block.push_back(uint8_t(crc));
    std::vector<uint8_t> out{0x55, 0xAA, uint8_t(block.size() >> 8), uint8_t(block.size())};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// Objects holding mutexes live on the heap in the tests: a std::mutex ends
// without telling ThreadSanitizer, so two objects reusing one stack slot in
// successive tests would look like one mutex taken in both orders.
template <class T>
class heap {
public:
    template <class... A>
    explicit heap(A&&... a) : p_(std::make_unique<T>(std::forward<A>(a)...)) {}
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    operator T&() const { return *p_; }

private:
    std::unique_ptr<T> p_;
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = guard) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

inline libusb::device device_of(const std::string& serial) {
    libusb::device d;
    d.serial = serial;
    d.vid = orvel_virtual::vendor_id;
    d.pid = orvel_virtual::product_id;
    return d;
}

// One attached instrument, opened through the production driver, with the
// communication running over it.
struct open_link {
    enum start_t { now, later };

    explicit open_link(start_t when = now)
        : inst(bench->attach(orvel_virtual::make_serial(orvel_virtual::model_l, 1))), bulk(drv) {
        EXPECT_TRUE(drv->open(device_of(inst->serial())));
        if (when == now) start();
    }
    ~open_link() { comm.reset(); }

    void start() { comm = std::make_unique<orvel::communication>(bulk, log.fn); }

    bool wait_alive() {
        return eventually([&] { return comm->link_alive(); });
    }

    orvel_virtual::scoped_bench bench;
    orvel_virtual::instrument_ptr inst;
    log_sink log;
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk;
    std::unique_ptr<orvel::communication> comm;
};

}  // namespace transport_test
