#include "orvel_virtual/bench.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "model/bench_state.h"
#include "model/bridge_state.h"
#include "model/instrument_state.h"

namespace orvel_virtual {
namespace detail {

bench_state& the_bench() { return bench::get().state(); }

std::mutex& bench_state::hooks_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<std::function<void(instrument&)>>& bench_state::hooks() {
    static auto* h = new std::vector<std::function<void(instrument&)>>;
    return *h;
}

bool bench_state::valid(libusb_device_handle* h) {
    std::lock_guard lock(objects_m);
    return h && usb_handles.count(h);
}

bool bench_state::valid(d3xx_handle* h) {
    std::lock_guard lock(objects_m);
    return h && bridge_handles.count(h);
}

void bench_state::write_log(const std::string& line) {
    std::lock_guard lock(log_m);
    if (log_to_stderr) std::fprintf(stderr, "%s\n", line.c_str());
    if (log_sink) log_sink(line);
}

void bench_state::load_environment(bench& b) {
    if (const char* v = std::getenv("ORVEL_VIRTUAL_LOG"); v && *v && std::string(v) != "0") {
        std::lock_guard lock(log_m);
        log_to_stderr = true;
    }
    const char* list = std::getenv("ORVEL_VIRTUAL_BENCH");
    if (!list) return;
    std::string text(list);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(pos, end - pos);
        pos = end + 1;
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        instrument_desc desc;
        if (const auto eq = entry.find('='); eq != std::string::npos) {
            desc.serial = entry.substr(0, eq);
            desc.product = entry.substr(eq + 1);
        } else {
            desc.serial = entry;
        }
        b.attach(std::move(desc));
    }
}

}  // namespace detail

namespace {
std::atomic<int> environment_loaded{0};
std::mutex environment_m;
thread_local bool loading_environment = false;
}  // namespace

bench::bench() : s_(std::make_unique<detail::bench_state>()) {}
bench::~bench() = default;

bench& bench::get() {
    // Never destroyed: host threads may still call the stand-ins while the
    // process exits, and a leaked object stays reachable (no leak report).
    static bench* b = new bench();
    if (environment_loaded.load(std::memory_order_acquire) == 0 && !loading_environment) {
        std::lock_guard lock(environment_m);
        if (environment_loaded.load() == 0) {
            loading_environment = true;
            b->s_->load_environment(*b);
            loading_environment = false;
            environment_loaded.store(1, std::memory_order_release);
        }
    }
    return *b;
}

instrument_ptr bench::attach(instrument_desc desc) {
    instrument_ptr inst = detail::instrument_state::create(std::move(desc));
    inst->restore_echo();
    inst->state().log_line("attached");
    // The firmware is up before the instrument shows on the bus.
    inst->state().power_up();
    std::lock_guard lock(s_->m);
    s_->instruments.push_back(inst);
    return inst;
}

instrument_ptr bench::attach(const std::string& serial) {
    instrument_desc desc;
    desc.serial = serial;
    return attach(std::move(desc));
}

void bench::detach(const instrument_ptr& inst) {
    if (!inst) return;
    {
        std::lock_guard lock(s_->m);
        std::erase(s_->instruments, inst);
    }
    inst->state().end_connection(LIBUSB_ERROR_NO_DEVICE, true);
}

void bench::reset() {
    std::vector<instrument_ptr> gone;
    {
        std::lock_guard lock(s_->m);
        gone.swap(s_->instruments);
        s_->exclusive_open = false;
        s_->enumeration_error = 0;
        s_->enumeration_error_count = 0;
    }
    for (auto& inst : gone) inst->state().end_connection(LIBUSB_ERROR_NO_DEVICE, true);
    std::lock_guard lock(s_->log_m);
    s_->log_sink = nullptr;
}

std::vector<instrument_ptr> bench::instruments() const {
    std::lock_guard lock(s_->m);
    return s_->instruments;
}

instrument_ptr bench::find(std::string_view serial) const {
    std::lock_guard lock(s_->m);
    for (const auto& inst : s_->instruments)
        if (inst->serial() == serial) return inst;
    return nullptr;
}

void bench::set_exclusive_open(bool exclusive) {
    std::lock_guard lock(s_->m);
    s_->exclusive_open = exclusive;
}

void bench::set_enumeration_error(int code, unsigned count) {
    std::lock_guard lock(s_->m);
    s_->enumeration_error = code;
    s_->enumeration_error_count = count;
}

host_resources bench::resources() const {
    host_resources r;
    r.libusb_contexts = s_->contexts.load();
    r.device_lists = s_->device_lists.load();
    r.devices = s_->devices.load();
    std::lock_guard lock(s_->objects_m);
    r.usb_handles = s_->usb_handles.size();
    r.bridge_handles = s_->bridge_handles.size();
    return r;
}

void bench::set_log_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(s_->log_m);
    s_->log_sink = std::move(sink);
}

void bench::add_power_up_hook(std::function<void(instrument&)> hook) {
    std::lock_guard lock(detail::bench_state::hooks_mutex());
    detail::bench_state::hooks().push_back(std::move(hook));
}

}  // namespace orvel_virtual
