#include "control/file_system.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "control/firmware.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual {

namespace {

constexpr std::array<uint8_t, 4> tag_magic{'O', 'R', 'V', 'L'};
constexpr std::size_t tag_size = 16;
// How often a pending restart looks whether the host has let go.
constexpr std::chrono::milliseconds restart_poll{5};

// The reflected CRC-32 (initial 0xFFFFFFFF, final complement), bit by bit.
uint32_t crc32(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

const power_up_hook install_file_system([](instrument& inst) { control::file_system::of(inst).power_up(inst); });

// Restarts follow the status firmware's answer to a reboot or boot-loader request.
const bool restart_handler_set = [] {
    control::firmware::on_restart_request(
        [](instrument& inst, uint8_t request) { control::file_system::of(inst).restart_requested(inst, request); });
    return true;
}();

}  // namespace

const char* image_file(image_kind kind) {
    switch (kind) {
        case image_kind::core:
            return "fpga.bin";
        case image_kind::controller:
            return "mcu.bin";
        case image_kind::recovery:
            return "recovery_mcu.bin";
    }
    throw std::invalid_argument("unknown image kind");
}

std::vector<uint8_t> make_image(image_kind kind, image_version version, std::size_t size, uint32_t seed) {
    std::vector<uint8_t> image(std::max(size, tag_size), 0);
    std::copy(tag_magic.begin(), tag_magic.end(), image.begin());
    image[4] = uint8_t(kind);
    image[5] = version.major;
    image[6] = version.minor;
    image[7] = uint8_t(version.build);
    image[8] = uint8_t(version.build >> 8);
    uint32_t x = seed != 0 ? seed : 1;
    for (std::size_t i = tag_size; i < image.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = uint8_t(x);
    }
    return image;
}

std::optional<image_version> image_tag(const std::vector<uint8_t>& image, image_kind kind) {
    if (image.size() < tag_size || !std::equal(tag_magic.begin(), tag_magic.end(), image.begin()) ||
        image[4] != uint8_t(kind))
        return std::nullopt;
    return image_version{image[5], image[6], uint16_t(image[7] | image[8] << 8)};
}

std::vector<uint8_t> factory_image(image_kind kind) {
    switch (kind) {
        case image_kind::core:
            return make_image(kind, {2, 3, 0}, 1024, 0xC0DE);
        case image_kind::controller:
            return make_image(kind, {1, 4, 0x0203}, 1024, 0x3C0);
        case image_kind::recovery:
            return make_image(kind, {1, 0, 0}, 1024, 0x4EC);
    }
    throw std::invalid_argument("unknown image kind");
}

std::vector<uint8_t> image_signature(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> digest(32);
    if (mbedtls_sha256_ret(image.data(), image.size(), digest.data(), 0) != 0)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

// ---- the public handle ---------------------------------------------------------

files files::of(instrument& inst) { return files(control::file_system::of(inst)); }
bool files::exists(const std::string& name) const { return fs_->exists(name); }
std::optional<std::vector<uint8_t>> files::read(const std::string& name) const { return fs_->read(name); }
std::vector<std::string> files::names() const { return fs_->names(); }
void files::put(const std::string& name, std::vector<uint8_t> bytes) { fs_->put(name, std::move(bytes)); }
void files::erase(const std::string& name) { fs_->erase(name); }
void files::install(image_kind kind, std::vector<uint8_t> image) {
    const std::string name = image_file(kind);
    fs_->put(name + hash_suffix, image_signature(image));
    fs_->put(name, std::move(image));
}
std::vector<file_request> files::requests() const { return fs_->requests(); }
void files::clear_requests() { fs_->clear_requests(); }
std::vector<uint8_t> files::restarts() const { return fs_->restarts(); }
void files::set_faults(const file_faults& f) { fs_->set_faults(f); }
file_faults files::faults() const { return fs_->faults(); }
void files::set_restart(const restart_settings& s) { fs_->set_restart(s); }
restart_settings files::restart() const { return fs_->restart(); }

namespace control {

file_system& file_system::of(instrument& inst) { return inst.ext<file_system>(); }

// ---- power-up and restart --------------------------------------------------------

void file_system::power_up(instrument& inst) {
    std::optional<image_version> core_version;
    std::optional<image_version> controller_version;
    {
        kor::lock_guard lock(mutex_);
        if (!seeded_) {
            for (image_kind k : {image_kind::core, image_kind::controller, image_kind::recovery}) {
                std::vector<uint8_t> image = factory_image(k);
                files_[std::string(image_file(k)) + hash_suffix] = image_signature(image);
                files_[image_file(k)] = std::move(image);
            }
            const std::string serial = inst.serial();
            files_[serial_file] = std::vector<uint8_t>(serial.begin(), serial.end());
            seeded_ = true;
        }
        open_.reset();
        pending_restart_.reset();
        if (apply_.count(image_kind::core)) core_version = installed_version_locked(image_kind::core);
        if (apply_.count(image_kind::controller)) controller_version = installed_version_locked(image_kind::controller);
        apply_.clear();
    }
    if (core_version || controller_version) {
        firmware& fw = firmware::of(inst);
        status_settings s = fw.status();
        if (s.groups.size() < inst.groups()) s.groups.resize(inst.groups());
        if (core_version)
            for (auto& g : s.groups)
                g.fpga_code = uint8_t((core_version->major & 0xF) << 4 | (core_version->minor & 0xF));
        if (controller_version) {
            s.mcu_major = controller_version->major;
            s.mcu_minor = controller_version->minor;
            s.mcu_build = controller_version->build;
        }
        fw.set_status(std::move(s));
    }
    inst.on(file_endpoint, [this](instrument& i, const frame& f) { on_file(i, f); });
}

void file_system::restart_requested(instrument& inst, uint8_t request) {
    {
        kor::lock_guard lock(mutex_);
        pending_restart_ = request;
        restart_deadline_ = std::chrono::steady_clock::now() + restart_.grace;
    }
    inst.log_line(request == 3 ? "boot-loader request: restarting" : "reboot request: restarting");
    inst.after(restart_poll, [this](instrument& i) { check_restart(i); });
}

// The instrument answers first and restarts once the host has let go of the
// link, so that a host reopening it never finds the old firmware still there.
void file_system::check_restart(instrument& inst) {
    bool wait = false;
    {
        kor::lock_guard lock(mutex_);
        if (!pending_restart_) return;
        wait = std::chrono::steady_clock::now() < restart_deadline_;
    }
    if (wait && inst.is_open()) {
        inst.after(restart_poll, [this](instrument& i) { check_restart(i); });
        return;
    }
    restart_now(inst);
}

void file_system::restart_now(instrument& inst) {
    uint8_t request = 0;
    std::chrono::milliseconds off{0};
    bool never_back = false;
    std::string serial;
    {
        kor::lock_guard lock(mutex_);
        if (!pending_restart_) return;
        request = *std::exchange(pending_restart_, std::nullopt);
        restarts_.push_back(request);
        off = request == 3 ? restart_.bootloader_off : restart_.reboot_off;
        never_back = faults_.never_back;
        // The boot loader installs the controller image; any restart reloads the core.
        apply_.insert(image_kind::core);
        if (request == 3) apply_.insert(image_kind::controller);
        const auto it = files_.find(serial_file);
        if (it != files_.end()) serial.assign(it->second.begin(), it->second.end());
    }
    if (!serial.empty()) inst.set_serial(serial);
    if (never_back) {
        inst.log_line("restarting, and never coming back (fault)");
        inst.unplug(usb_failure::no_device);
        return;
    }
    inst.power_cycle(off, usb_failure::no_device);
}

std::optional<image_version> file_system::installed_version_locked(image_kind kind) const {
    const auto it = files_.find(image_file(kind));
    if (it == files_.end()) return std::nullopt;
    return image_tag(it->second, kind);
}

// ---- file requests ---------------------------------------------------------------

void file_system::on_file(instrument& inst, const frame& f) {
    reply r;
    {
        kor::lock_guard lock(mutex_);
        r = handle_locked(f.payload);
    }
    if (r.unplug) {
        inst.log_line("unplugged during a file write (fault)");
        inst.unplug(usb_failure::io_error);
        return;
    }
    if (r.answer.empty()) return;
    inst.send_frame(file_endpoint, r.answer, 0, r.delay);
}

file_system::reply file_system::handle_locked(const std::vector<uint8_t>& payload) {
    reply r;
    if (payload.empty()) return r;
    const uint8_t code = payload[0];
    if (code < uint8_t(file_op::exists) || code > uint8_t(file_op::close)) return r;
    const auto op = file_op(code);
    const std::string tail(payload.begin() + 1, payload.end());
    const std::string name = op == file_op::write ? open_.value_or("") : tail;
    requests_.push_back({op, name, op == file_op::write ? payload.size() - 1 : 0});

    if (op == file_op::write && faults_.unplug_at_write > 0 && --faults_.unplug_at_write == 0) {
        r.unplug = true;
        return r;
    }
    if (faults_.busy_answers > 0 && (!faults_.busy_op || *faults_.busy_op == op)) {
        --faults_.busy_answers;
        r.answer = {code, 2};
    } else if (faults_.refuse > 0 && faults_.refuse_op == op) {
        --faults_.refuse;
        r.answer = {code, 0};
    } else if (op == file_op::crc) {
        const auto it = files_.find(name);
        uint32_t crc = it == files_.end() ? crc32({}) : crc32(it->second);
        if (faults_.crc_mismatch > 0) {
            --faults_.crc_mismatch;
            crc ^= 1;
        }
        r.answer = {code, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        if (faults_.short_crc_answers > 0) {
            --faults_.short_crc_answers;
            r.answer.resize(3);
        }
    } else {
        r.answer = {code, carry_out_locked(op, name, payload)};
        if (op == file_op::write && faults_.lost_write_answers > 0) {
            --faults_.lost_write_answers;
            r.answer.clear();
        }
    }
    if (!r.answer.empty() && faults_.late_answers > 0) {
        --faults_.late_answers;
        r.delay = faults_.late_by;
    }
    return r;
}

// The status byte of a plain operation: 1 done / yes, 0 failed / no.
uint8_t file_system::carry_out_locked(file_op op, const std::string& name, const std::vector<uint8_t>& payload) {
    switch (op) {
        case file_op::exists:
            return files_.count(name) ? 1 : 0;
        case file_op::remove:
            if (open_ == name) open_.reset();
            return files_.erase(name) ? 1 : 0;
        case file_op::open:
            if (name.empty()) return 0;
            files_[name].clear();  // opened for writing: created or emptied
            open_ = name;
            return 1;
        case file_op::write:
            if (!open_) return 0;
            files_[*open_].insert(files_[*open_].end(), payload.begin() + 1, payload.end());
            return 1;
        case file_op::close:
            if (open_ != name) return 0;
            open_.reset();
            return 1;
        case file_op::crc:
            break;
    }
    return 0;
}

// ---- ORVEL_VIRTUAL_FAULTS names --------------------------------------------------------

namespace {

struct file_fault_entry {
    std::string_view name;
    void (*change)(file_faults&);
};

// Early in a session: the first update or serial change meets them.
constexpr std::array<file_fault_entry, 6> file_fault_table{{
    {"file-busy", [](file_faults& f) { f.busy_answers = 3; }},
    {"file-lost-answers", [](file_faults& f) { f.lost_write_answers = 2; }},
    {"file-crc-mismatch", [](file_faults& f) { f.crc_mismatch = 1; }},
    {"file-short-crc", [](file_faults& f) { f.short_crc_answers = 1; }},
    {"unplug-file-write", [](file_faults& f) { f.unplug_at_write = 5; }},
    {"never-back", [](file_faults& f) { f.never_back = true; }},
}};

}  // namespace

bool apply_file_fault(instrument& inst, std::string_view name) {
    for (const auto& entry : file_fault_table) {
        if (entry.name != name) continue;
        file_system& fs = file_system::of(inst);
        file_faults f = fs.faults();
        entry.change(f);
        fs.set_faults(f);
        return true;
    }
    return false;
}

std::vector<std::string_view> file_fault_names() {
    std::vector<std::string_view> out;
    for (const auto& entry : file_fault_table) out.push_back(entry.name);
    return out;
}

// ---- control ------------------------------------------------------------------------

bool file_system::exists(const std::string& name) const {
    kor::lock_guard lock(mutex_);
    return files_.count(name) != 0;
}

std::optional<std::vector<uint8_t>> file_system::read(const std::string& name) const {
    kor::lock_guard lock(mutex_);
    const auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> file_system::names() const {
    kor::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files_) out.push_back(name);
    return out;
}

void file_system::put(const std::string& name, std::vector<uint8_t> bytes) {
    kor::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
}

void file_system::erase(const std::string& name) {
    kor::lock_guard lock(mutex_);
    files_.erase(name);
}

std::vector<file_request> file_system::requests() const {
    kor::lock_guard lock(mutex_);
    return requests_;
}

void file_system::clear_requests() {
    kor::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<uint8_t> file_system::restarts() const {
    kor::lock_guard lock(mutex_);
    return restarts_;
}

void file_system::set_faults(const file_faults& f) {
    kor::lock_guard lock(mutex_);
    faults_ = f;
}

file_faults file_system::faults() const {
    kor::lock_guard lock(mutex_);
    return faults_;
}

void file_system::set_restart(const restart_settings& s) {
    kor::lock_guard lock(mutex_);
    restart_ = s;
}

restart_settings file_system::restart() const {
    kor::lock_guard lock(mutex_);
    return restart_;
}

}  // namespace control
}  // namespace orvel_virtual
