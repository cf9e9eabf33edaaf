/*
 * Simulates the instrument's file store and its boot loader. A name-to-bytes map is seeded at the
 * first power-up with three factory images, their SHA-256 signature files and a serial file, and
 * it is served to the host through file-request frames and to tests through the files handle. Each
 * request frame is turned into a reply (answer bytes, log line, delay or unplug) while the mutex
 * is held, with faults used up as countdowns, and the reply is acted on after the lock is
 * released. A reboot or boot-loader request from the status firmware marks a pending restart that
 * is polled until the host lets go or the grace time ends. restart_now then verifies the images,
 * picks a boot_plan and the serial number, and power-cycles the instrument, and the next power_up
 * writes that plan into the firmware status.
 */
#include "control/file_system.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "control/firmware.h"
#include "model/bench_state.h"
#include "model/identity.h"
#include "orvel_virtual/bench.h"

namespace orvel_virtual {

namespace {

// Image tag layout: bytes 0 to 3 hold this magic, byte 4 the kind, 5 the major version, 6 the
// minor version, and 7 and 8 the build number (low byte first); the rest of the 16 bytes is zero.
constexpr std::array<uint8_t, 4> tag_magic{'O', 'R', 'V', 'L'};
constexpr std::size_t tag_size = 16;
// Protocol limits: data bytes of one write piece, and the first name length
// that is too long.
constexpr std::size_t max_piece = 250;
// Checked by limit_refusal_locked: a name of 254 bytes passes, and a name of 255 bytes or more is
// refused.
constexpr std::size_t too_long_name = 255;
// How often a pending restart looks whether the host has let go.
constexpr std::chrono::milliseconds restart_poll{5};

// The reflected CRC-32 (initial 0xFFFFFFFF, final complement), bit by bit.
uint32_t crc32(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // For each bit: when the low bit is set, shift right and XOR in the reflected polynomial,
        // otherwise only shift. Empty input gives ~0xFFFFFFFF = 0.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// `text` for a log line: quoted, bytes outside printable ASCII as \xNN, cut
// after 40 bytes.
std::string quoted(const std::string& text) {
    constexpr std::size_t shown = 40;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The quote and the backslash are escaped as well, so the output can be told apart from
        // the surrounding quotes; for example, byte 0x0A becomes \x0A.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out += '"';
    // Only the first 40 bytes are shown, and the full size is added after them; a 50-byte name
    // ends in "... (50 bytes)".
    if (text.size() > shown) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string version_text(const image_version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + " build " + std::to_string(v.build);
}

// A namespace-scope object, so file_system::power_up is handed to power_up_hook while this file's
// statics are initialised.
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
    // Reached only for a value outside the three enumerators.
    throw std::invalid_argument("unknown image kind");
}

std::vector<uint8_t> make_image(image_kind kind, image_version version, std::size_t size, uint32_t seed) {
    // The image is never shorter than the tag, so a requested size of 0 still yields a 16-byte
    // image whose tag image_tag accepts.
    std::vector<uint8_t> image(std::max(size, tag_size), 0);
    std::copy(tag_magic.begin(), tag_magic.end(), image.begin());
    image[4] = uint8_t(kind);
    image[5] = version.major;
    image[6] = version.minor;
    image[7] = uint8_t(version.build);
    image[8] = uint8_t(version.build >> 8);
    // Xorshift32 fills the bytes after the tag. A seed of 0 is replaced by 1 because xorshift
    // started from 0 stays 0.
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
    // The build number is reassembled low byte first; the factory controller's build 0x0203 is
    // stored as 0x03, 0x02 and read back as 0x0203.
    return image_version{image[5], image[6], uint16_t(image[7] | image[8] << 8)};
}

std::vector<uint8_t> factory_image(image_kind kind) {
    switch (kind) {
        case image_kind::core:
            // The seeds differ per kind, so the three factory images differ in content even though
            // all are 1024 bytes.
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
    // A last argument of 0 selects SHA-256 rather than SHA-224, giving 32 bytes; a failing call
    // throws instead of returning an all-zero digest.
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
    // Stores the signature file under name plus hash_suffix, then the image, each in its own
    // locked put; the pair verifies in restart_now until either file changes.
    fs_->put(name + hash_suffix, image_signature(image));
    fs_->put(name, std::move(image));
}
std::vector<file_request> files::requests() const { return fs_->requests(); }
void files::clear_requests() { fs_->clear_requests(); }
std::vector<uint8_t> files::restarts() const { return fs_->restarts(); }
bool files::running_recovery() const { return fs_->running_recovery(); }
void files::set_faults(const file_faults& f) { fs_->set_faults(f); }
file_faults files::faults() const { return fs_->faults(); }
void files::set_restart(const restart_settings& s) { fs_->set_restart(s); }
restart_settings files::restart() const { return fs_->restart(); }

namespace control {

file_system& file_system::of(instrument& inst) { return inst.ext<file_system>(); }

// ---- power-up and restart --------------------------------------------------------

void file_system::power_up(instrument& inst) {
    // The pending boot plan is taken out while the lock is held and applied to the firmware after
    // the lock is released.
    std::optional<boot_plan> plan;
    {
        kor::lock_guard lock(mutex_);
        // Seeding happens once per file_system, so files the host wrote stay in place across later
        // power-ups.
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
        // A power-up drops the file open for writing and any pending restart. next_boot_ is
        // emptied at the same time, so a plan is applied once only.
        open_.reset();
        pending_restart_.reset();
        plan = std::exchange(next_boot_, std::nullopt);
    }
    // The firmware status is rewritten only when the plan carries a version or its recovery choice
    // differs from flag_a as reported now.
    if (plan && (plan->core || plan->controller || firmware::of(inst).status().flag_a != plan->recovery)) {
        firmware& fw = firmware::of(inst);
        status_settings s = fw.status();
        // The groups list is grown to the instrument's group count so that every group gets the
        // core code.
        if (s.groups.size() < inst.groups()) s.groups.resize(inst.groups());
        if (plan->core)
            for (auto& g : s.groups) g.fpga_code = uint8_t((plan->core->major & 0xF) << 4 | (plan->core->minor & 0xF));
        if (plan->controller) {
            s.mcu_major = plan->controller->major;
            s.mcu_minor = plan->controller->minor;
            s.mcu_build = plan->controller->build;
        }
        // The controller says in its status reports whether it is the recovery image.
        s.flag_a = plan->recovery;
        fw.set_status(std::move(s));
    }
    inst.on(file_endpoint, [this](instrument& i, const frame& f) { on_file(i, f); });
    if (plan) {
        // Says what the restart chose, once it is applied.
        std::string line = std::string("up after a ") + (plan->request == 3 ? "boot-loader" : "reboot") + " request";
        if (plan->recovery) line += ", running the recovery image";
        if (plan->controller) line += ": controller " + version_text(*plan->controller);
        if (plan->core) line += std::string(plan->controller ? "," : ":") + " core " + version_text(*plan->core);
        inst.log_line(line);
    }
}

void file_system::restart_requested(instrument& inst, uint8_t request) {
    {
        kor::lock_guard lock(mutex_);
        // A second request made before the restart replaces the first and sets a new deadline of
        // now plus the grace time.
        pending_restart_ = request;
        restart_deadline_ = std::chrono::steady_clock::now() + restart_.grace;
    }
    inst.log_line(request == 3 ? "boot-loader request: restarting" : "reboot request: restarting");
    // The first check runs 5 ms later; check_restart then keeps rescheduling itself every
    // restart_poll.
    inst.after(restart_poll, [this](instrument& i) { check_restart(i); });
}

// The instrument answers first and restarts once the host has let go of the
// link, so that a host reopening it never finds the old firmware still there.
void file_system::check_restart(instrument& inst) {
    bool wait = false;
    {
        kor::lock_guard lock(mutex_);
        // A power-up in between clears pending_restart_, so a poll left over from before stops
        // here.
        if (!pending_restart_) return;
        wait = std::chrono::steady_clock::now() < restart_deadline_;
    }
    // The restart happens as soon as the link is closed, or once the deadline has passed even if
    // the host still holds the link.
    if (wait && inst.is_open()) {
        inst.after(restart_poll, [this](instrument& i) { check_restart(i); });
        return;
    }
    restart_now(inst);
}

// The boot loader's part of a requested restart: it verifies the images and
// reads "sn.txt"; what it rejects is recorded as host misuse (the host left
// the instrument so), and the versions it chose wait for the power-up.
void file_system::restart_now(instrument& inst) {
    // The controller running now: what a restart into recovery leaves behind.
    const status_settings running = firmware::of(inst).status();
    const std::string serial_now = inst.serial();
    uint8_t request = 0;
    std::chrono::milliseconds off{0};
    bool never_back = false;
    std::vector<std::string> unverified;     // "mcu.bin (no signature file)"
    std::optional<std::string> serial_text;  // "sn.txt"; none when missing
    {
        kor::lock_guard lock(mutex_);
        // Another check may already have carried out this restart; only one caller takes the
        // request.
        if (!pending_restart_) return;
        request = *std::exchange(pending_restart_, std::nullopt);
        restarts_.push_back(request);
        // The time the instrument stays off depends on the kind of request: bootloader_off for 3,
        // reboot_off otherwise.
        off = request == 3 ? restart_.bootloader_off : restart_.reboot_off;
        never_back = faults_.never_back;

        // Why each image is rejected, by image_kind; null when it verifies.
        std::array<const char*, 3> rejected{};
        // rejected is indexed by the numeric value of image_kind, so the three kinds must stay 0,
        // 1 and 2.
        for (image_kind k : {image_kind::core, image_kind::controller, image_kind::recovery}) {
            rejected[std::size_t(k)] = unverified_reason_locked(k);
            if (rejected[std::size_t(k)])
                unverified.push_back(std::string(image_file(k)) + " (" + rejected[std::size_t(k)] + ")");
        }
        boot_plan plan;
        plan.request = request;
        // All three images verify: the core is reloaded, the controller image is taken only on
        // request 3, and leaving recovery without a new controller brings back the one that ran
        // before recovery.
        if (unverified.empty()) {
            // Any restart reloads the core; the boot loader installs the controller image.
            plan.core = installed_version_locked(image_kind::core);
            if (request == 3) plan.controller = installed_version_locked(image_kind::controller);
            if (recovery_ && !plan.controller) plan.controller = controller_before_recovery_;
            recovery_ = false;
            controller_before_recovery_.reset();
        } else {
            // Any rejected image makes the boot loader run the recovery image; the core is still
            // loaded if its own image verifies.
            if (!rejected[std::size_t(image_kind::core)]) plan.core = installed_version_locked(image_kind::core);
            // A recovery image that does not verify or carries no tag reports 0.0 build 0.
            plan.controller = image_version{};
            if (!rejected[std::size_t(image_kind::recovery)])
                plan.controller = installed_version_locked(image_kind::recovery).value_or(image_version{});
            // The pre-recovery controller is stored only on entering recovery, so repeated failing
            // restarts keep the first one stored.
            if (!recovery_)
                controller_before_recovery_ = image_version{running.mcu_major, running.mcu_minor, running.mcu_build};
            recovery_ = true;
            plan.recovery = true;
        }
        next_boot_ = plan;

        const auto it = files_.find(serial_file);
        if (it != files_.end()) serial_text.emplace(it->second.begin(), it->second.end());
    }
    // Logging and misuse records are written after the lock is released; each rejected image gets
    // one entry of each.
    for (const auto& image : unverified) {
        inst.log_line("boot loader: " + image + " does not verify: running the recovery image");
        detail::the_bench().record_misuse(&host_misuse::unverified_restarts,
                                          "instrument " + serial_now + " restarted with an unverified image: " + image);
    }
    // sn.txt is accepted when it equals the current serial number or is a serial number of this
    // model; otherwise the old serial number stays and the reason is logged.
    if (serial_text && (*serial_text == serial_now || detail::is_serial_of_model(*serial_text, inst.model()))) {
        inst.set_serial(*serial_text);
    } else {
        const std::string why = !serial_text ? "sn.txt is missing"
                                : serial_text->empty()
                                    ? "sn.txt is empty"
                                    : "sn.txt holds " + quoted(*serial_text) + ", no serial number of this model";
        inst.log_line("boot loader: " + why + ": serial number kept");
        detail::the_bench().record_misuse(
            &host_misuse::invalid_serial_files,
            "instrument " + serial_now + " restarted with an invalid serial file: " + why);
    }
    // The never_back fault unplugs the instrument without a power cycle, so it does not come back
    // after this restart.
    if (never_back) {
        inst.log_line("restarting, and never coming back (fault)");
        inst.unplug(usb_failure::no_device);
        return;
    }
    inst.power_cycle(off, usb_failure::no_device);
}

// Returns nullopt both for a missing file and for one whose tag is absent or of another kind.
std::optional<image_version> file_system::installed_version_locked(image_kind kind) const {
    const auto it = files_.find(image_file(kind));
    if (it == files_.end()) return std::nullopt;
    return image_tag(it->second, kind);
}

// Checks run in this order: image present, signature file present, digest matches. The reasons are
// string literals, so the caller can keep the pointers. The caller must hold mutex_.
const char* file_system::unverified_reason_locked(image_kind kind) const {
    const std::string name = image_file(kind);
    const auto image = files_.find(name);
    if (image == files_.end()) return "no image";
    const auto signature = files_.find(name + hash_suffix);
    if (signature == files_.end()) return "no signature file";
    if (signature->second != image_signature(image->second)) return "signature does not match the image";
    return nullptr;
}

// ---- file requests ---------------------------------------------------------------

void file_system::on_file(instrument& inst, const frame& f) {
    // The reply is built while the lock is held; the unplug, log line and frame it calls for
    // happen after the lock is released.
    reply r;
    {
        kor::lock_guard lock(mutex_);
        r = handle_locked(f.payload);
    }
    // An unplug fault ends the request with no answer and no log line of the reply.
    if (r.unplug) {
        inst.log_line("unplugged during a file write (fault)");
        inst.unplug(usb_failure::io_error);
        return;
    }
    if (!r.log.empty()) inst.log_line(r.log);
    if (r.answer.empty()) return;
    inst.send_frame(file_endpoint, r.answer, 0, r.delay);
}

file_system::reply file_system::handle_locked(const std::vector<uint8_t>& payload) {
    reply r;
    // An empty payload or an unknown operation code is ignored and not recorded as a request.
    if (payload.empty()) return r;
    const uint8_t code = payload[0];
    if (code < uint8_t(file_op::exists) || code > uint8_t(file_op::close)) return r;
    const auto op = file_op(code);
    const std::string tail(payload.begin() + 1, payload.end());
    // A write piece carries data rather than a name, so it is recorded under the open file's name,
    // or an empty name when no file is open.
    const std::string name = op == file_op::write ? open_.value_or("") : tail;
    // Requests are recorded before any fault or limit applies, so tests see refused and unanswered
    // requests too.
    requests_.push_back({op, name, op == file_op::write ? payload.size() - 1 : 0});

    // A countdown over write pieces: with 5, the fifth write unplugs. The counter is checked
    // before it is decremented, so it stops at 0.
    if (op == file_op::write && faults_.unplug_at_write > 0 && --faults_.unplug_at_write == 0) {
        r.unplug = true;
        return r;
    }
    // Busy answers, with status 2, come before every other outcome; an empty busy_op makes any
    // operation count.
    if (faults_.busy_answers > 0 && (!faults_.busy_op || *faults_.busy_op == op)) {
        --faults_.busy_answers;
        r.answer = {code, 2};
    } else if (faults_.busy_answers == 0 && faults_.unanswered > 0) {
        --faults_.unanswered;
        r.log = "file request " + std::to_string(code) + " neither carried out nor answered (fault)";
        return r;
    } else if (std::string why = limit_refusal_locked(op, tail, payload); !why.empty()) {
        r.answer = {code, 0};
        r.log = std::move(why);
    } else if (faults_.refuse > 0 && faults_.refuse_op == op &&
               (!faults_.refuse_name || *faults_.refuse_name == name)) {
        --faults_.refuse;
        r.answer = {code, 0};
    } else if (op == file_op::crc) {
        r = crc_answer_locked(name);
    } else {
        r.answer = {code, carry_out_locked(op, name, payload)};
        // A lost write answer still appends the data, so the host sees no answer for a write that
        // did happen.
        if (op == file_op::write && faults_.lost_write_answers > 0) {
            --faults_.lost_write_answers;
            r.answer.clear();
        }
    }
    // The delay applies to any answer, including busy answers and refusals.
    if (!r.answer.empty() && faults_.late_answers > 0) {
        --faults_.late_answers;
        r.delay = faults_.late_by;
    }
    return r;
}

std::string file_system::limit_refusal_locked(file_op op, const std::string& name,
                                              const std::vector<uint8_t>& payload) const {
    // Only the size of a write piece is checked: 250 data bytes pass and 251 are refused. Writes
    // are never checked for name length or an open file.
    if (op == file_op::write) {
        const std::size_t data = payload.size() - 1;
        if (data <= max_piece) return {};
        return "write piece of " + std::to_string(data) + " data bytes refused: at most " + std::to_string(max_piece);
    }
    if (name.size() >= too_long_name)
        return "file request " + std::to_string(uint8_t(op)) + " refused: a name of " + std::to_string(name.size()) +
               " bytes (names are shorter than " + std::to_string(too_long_name) + ")";
    // Only one file can be open at a time; opening while another is open is refused, even when the
    // name is the same.
    if (op == file_op::open && open_) return "open of " + quoted(name) + " refused: " + quoted(*open_) + " is open";
    return {};
}

// A missing file has no CRC: the answer is that of a failed operation.
file_system::reply file_system::crc_answer_locked(const std::string& name) {
    constexpr auto code = uint8_t(file_op::crc);
    reply r;
    const auto it = files_.find(name);
    if (it == files_.end()) {
        r.answer = {code, 0};
        r.log = "CRC of " + quoted(name) + " refused: no such file";
        return r;
    }
    uint32_t crc = crc32(it->second);
    if (faults_.crc_mismatch > 0 && (!faults_.crc_mismatch_name || *faults_.crc_mismatch_name == name)) {
        --faults_.crc_mismatch;
        // Flips the lowest bit, so the CRC sent differs from the true one by exactly 1.
        crc ^= 1;
    }
    // The answer is the operation code followed by the CRC in four bytes, low byte first.
    r.answer = {code, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
    if (faults_.short_crc_answers > 0) {
        --faults_.short_crc_answers;
        // Truncated to the code and the two low CRC bytes.
        r.answer.resize(3);
    }
    return r;
}

// The status byte of a plain operation: 1 done / yes, 0 failed / no.
uint8_t file_system::carry_out_locked(file_op op, const std::string& name, const std::vector<uint8_t>& payload) {
    switch (op) {
        case file_op::exists:
            return files_.count(name) ? 1 : 0;
        case file_op::remove:
            // Removing the open file also closes it, so later writes fail.
            if (open_ == name) open_.reset();
            return files_.erase(name) ? 1 : 0;
        case file_op::open:
            if (name.empty()) return 0;
            // Opening truncates an existing file, so every write session rewrites the whole file.
            files_[name].clear();  // opened for writing: created or emptied
            open_ = name;
            return 1;
        case file_op::write:
            if (!open_) return 0;
            // Write pieces are appended in the order they arrive; with no file open the write
            // fails with 0.
            files_[*open_].insert(files_[*open_].end(), payload.begin() + 1, payload.end());
            return 1;
        case file_op::close:
            // Close succeeds only for the name of the open file; a close with any other name
            // leaves that file open.
            if (open_ != name) return 0;
            open_.reset();
            return 1;
        // CRC requests are answered by crc_answer_locked before this point; here they would fail
        // with 0.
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
        // Copies the current faults, changes only this entry's field and writes the set back, so
        // faults set by earlier names stay.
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
    // Returns a copy, so later changes to the file do not reach the caller.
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
    // Replaces the whole file and writes no signature file, unlike files::install.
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

bool file_system::running_recovery() const {
    kor::lock_guard lock(mutex_);
    // Set by restart_now when it decides on a restart, before the following power-up applies that
    // decision.
    return recovery_;
}

void file_system::set_faults(const file_faults& f) {
    kor::lock_guard lock(mutex_);
    // Replaces every fault counter at once, including any that are partly used up.
    faults_ = f;
}

file_faults file_system::faults() const {
    kor::lock_guard lock(mutex_);
    return faults_;
}

void file_system::set_restart(const restart_settings& s) {
    kor::lock_guard lock(mutex_);
    // The grace time is read when a restart is requested, so changing it afterwards does not move
    // a pending deadline.
    restart_ = s;
}

restart_settings file_system::restart() const {
    kor::lock_guard lock(mutex_);
    return restart_;
}

}  // namespace control
}  // namespace orvel_virtual
