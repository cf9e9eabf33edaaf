#pragma once
// The device core: the one object per API handle that owns everything needed
// to talk to one instrument — the USB bulk driver and its endpoint
// multiplexer, the model's capabilities, the current configuration, the
// status record, the loaders, the two trigger engines, the capture procedure
// and the output-engine configurator — and opens, configures, starts and
// closes the instrument.
//
// Long operations (close, capture, output resume) run on threads of the core.
// Each stores its failure in the exception slot and notifies the API's
// semaphore. The core keeps every thread it starts: the destructor requests
// an abort, wakes the waits and joins them, so no thread outlives the objects
// it works on.
//
// Locks: `busy` (timed) is the operation lock: an open takes it for its whole
// run, a close after the capture has ended, the capture procedure for its
// whole run. Below it, the configuration lock guards the stored
// configuration (set_config, the output callables and the capture thread's
// copy), the thread lock guards the bookkeeping of the core's threads, the
// serial lock the serial number of the open instrument. None of the lower
// locks is held while waiting for `busy`.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/flexitrig/fxt_core.h"
#include "features/trs/manager.h"
#include "hw/drivers/driver-libusb/driver.h"
#include "hw/drivers/driver-libusb/interface_bulk.h"
#include "hw/drivers/driver-orvx/internal/capabilities.h"
#include "hw/drivers/driver-orvx/internal/config.h"
#include "hw/drivers/driver-orvx/internal/oci_types.h"
#include "hw/drivers/driver-orvx/internal/regmap.h"
#include "hw/drivers/driver-orvx/internal/status.h"
#include "hw/drivers/ftdi-d3xx/descriptor.h"
#include "hw/model.h"
#include "hw/orvel/communication.h"
#include "hw/orvel/internal/capture.h"
#include "hw/orvel/internal/config_loader.h"
#include "hw/orvel/internal/oci_configurator.h"
#include "hw/orvel/internal/oci_loader.h"
#include "hw/orvel/internal/status_getter.h"
#include "hw/orvel/internal/update.h"
#include "hw/orvel/status.h"
#include "hw/orvel/trigger_mode.h"
#include "kor_cpp/utils/progress.h"
#include "kor_cpp/utils/semaphore.h"
#include "kor_cpp/utils/thread_annotations.h"
#include "kor_cpp/utils/thread_exception.h"
#include "kor_cpp/utils/timed_mutex.h"
#include "kor_cpp/utils/version.h"

namespace orvel {

// Waits of the core; the defaults are the instrument's. Tests shorten them.
struct core_timing {
    std::chrono::milliseconds open_lock{500};    // open: for the operation lock
    std::chrono::milliseconds close_lock{1000};  // close: for the operation lock, then without it
    uint32_t startup_timeout_ms = 20000;         // open: the instrument's startup report
    std::chrono::milliseconds startup_pause{500};
    // One USB3 recovery trial: pause, bridge reset low, pause, reset high, pause.
    std::chrono::milliseconds recovery_pause{100};
    std::chrono::milliseconds recovery_reset{1000};
    std::chrono::milliseconds recovery_settle{3500};
    // close: longest wait for an aborted capture to end.
    std::chrono::milliseconds capture_end_wait{30000};
    // close: longest wait for a firmware update or serial-number change to end.
    std::chrono::milliseconds operation_end_wait{300000};
    // open: longest wait for a close requested before it to end (then 7).
    std::chrono::milliseconds close_end_wait{10000};
    capture_timing capture{};
};

template <typename Capture>
class core {
public:
    using message_sink_t = std::function<void(std::string)>;
    using capture_t = orvel::capture<Capture>;
    using progress_t = kor::progress<uint8_t, 100>;

    static constexpr uint16_t vendor_id = 0x1FC9;
    static constexpr uint16_t product_id = 0x82A5;
    static constexpr uint8_t bulk_interface = 2;
    static constexpr uint8_t bulk_ep_out = 0x04;
    static constexpr uint8_t bulk_ep_in = 0x84;
    static constexpr unsigned recovery_trials = 3;
    // The one-byte word count of a trigger table in the configuration packet.
    static constexpr std::size_t max_table_words = 255;

    // Builds everything without touching USB. `capture` (the capture groups),
    // `manager`, `status_changed`, `message_sink` and `trigger_mode` belong
    // to the caller and must outlive the core.
    core(Capture& capture, trs::manager& manager, kor::semaphore& status_changed, hw::model_t model,
         message_sink_t message_sink, std::atomic<hw::trigger_mode_t>& trigger_mode, core_timing timing = {});
    ~core();
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // Opens the instrument with this serial number: bulk link, startup
    // report, USB3 bridges (with up to three recovery trials), "Device
    // ready". A close requested before the open is waited for first (up to
    // close_end_wait), so that it cannot close the instrument behind the
    // open's success. hw::exception 4 for a serial of no model or another
    // model (nothing changed), 7 when that close does not end in time, when
    // another operation holds the device or another instrument is open on
    // this core, 3 when no such instrument is attached or it leaves the bus
    // while being opened, 8 when a close requested during the open cuts it
    // short; d3xx::exception when the bridges stay down.
    void open(const std::string& serial);
    void open(const hw::descriptor& d) { open(d.serial_number); }
    // Closes on a thread of the core and returns at once; a running capture
    // is aborted and waited for first, a running firmware update or
    // serial-number change is waited for, and an open in progress gives up
    // (hw::exception 8).
    void close();
    // Asks the instrument to restart into its boot loader, then closes it as
    // close() does. hw::exception 2 without an open instrument; 7 while a
    // firmware update, a serial-number change or a capture is pending or
    // running (or another operation keeps the device for more than
    // open_lock); 14 when an image has no signature file (its install did
    // not finish) or an empty one (its signature write was cut), or "sn.txt"
    // does not hold the serial number it is to come back under: the
    // instrument is then left running, not restarted.
    void reboot_and_close();

    // Stores `cfg` normalised; hw::exception 5 for a record without master
    // group or with a conflicting external trigger (nothing stored).
    void set_config(const config& cfg);
    config get_config() const;

    // Starts the capture thread. hw::exception 7 while a capture is pending
    // or running (which is left untouched), or while a firmware update or
    // serial-number change runs (the capture flags are then reset: no
    // capture runs).
    void start();
    // Asks the pending or running capture to stop (also while it compiles
    // its triggers); it ends with hw::exception 8.
    void abort();
    // False while a capture, close, firmware update or serial-number change
    // is pending or an operation holds `busy`.
    bool is_ready();
    bool wait_for_startup(const std::string& serial);

    // Restarts the loaded output program on a thread of the core.
    void resume_oci();
    // The output-engine callables; each runs under the configuration lock.
    oci::callbacks get_oci_callbacks() const { return oci_callbacks_; }

    // Firmware: whether any of the images must be installed (hw::exception 2
    // without an open instrument, 7 when another operation keeps the device
    // for more than 500 ms); the update and the serial-number change run on a
    // thread of the core and report through the done flag and the exception
    // slot. A serial of another family or model is refused at once (4).
    // While an update, a serial-number change or a capture is pending or
    // running, or a close is pending, each of the three is refused at once
    // with hw::exception 7 (also during an update's restart, when no
    // instrument is open) and the running operation's done flag and error
    // are left as they are.
    bool update_is_needed(const std::vector<uint8_t>& mcu, const std::vector<uint8_t>& recovery,
                          const std::vector<uint8_t>& fpga);
    void launch_fw_update(bool force, const std::vector<uint8_t>& mcu, const std::vector<uint8_t>& recovery,
                          const std::vector<uint8_t>& fpga);
    void update_sn(const std::vector<uint8_t>& serial);
    bool update_done() const { return updater_.done(); }

    hw::status& status() { return status_; }
    kor::thread_exception& thread_error() { return thread_error_; }
    const capabilities& caps() const { return caps_; }
    hw::model_t model() const { return model_.load(); }
    capture_t& capture_proc() { return capture_proc_; }
    progress_t& progress() { return progress_; }
    fxt::core& trigger_engine(std::size_t e) { return engines_.at(e); }
    status_t dev_status() const { return dev_status_.snapshot(); }
    kor::version<uint16_t>::value_t fpga_version() const { return fpga_version_.get(); }
    kor::version<uint16_t>::value_t mcu_version() const { return mcu_version_.get(); }
    // The bulk driver holds an open instrument (false again once a close has
    // completed or the driver dropped the device after an I/O failure).
    bool is_open() const { return driver_.is_open(); }
    // The serial number of the open instrument, empty while none is.
    std::string serial() const EXCLUDES(serial_mutex_);
    // A capture thread has been started and has not ended.
    bool capture_pending() const EXCLUDES(threads_mutex_);

private:
    // firmware: an update or a serial-number change; plain: an output resume.
    enum class job_kind { plain, firmware, capture, close };
    struct worker {
        std::thread thread;
        job_kind kind = job_kind::plain;
        bool finished = false;
    };

    // Starts `body` on a thread of the core; its failure goes to the
    // exception slot. hw::exception 7 once the core is being destroyed.
    template <typename F>
    void launch(job_kind kind, F body) REQUIRES(threads_mutex_);
    void reap_finished() REQUIRES(threads_mutex_);
    void thread_end(typename std::list<worker>::iterator self, job_kind kind) EXCLUDES(threads_mutex_);

    // Waits until no close requested so far is pending; returns the count
    // of close requests then: a close requested later cuts the open short.
    // hw::exception 7 when a close is still pending after close_end_wait,
    // 8 when a close is requested during the wait.
    uint64_t wait_for_pending_closes(const std::string& serial) EXCLUDES(threads_mutex_);
    // `shortfall`: why the bridges were last found incomplete, if they were.
    d3xx::err open_locked(const std::string& serial, uint64_t closes, std::string& shortfall) REQUIRES(busy_);
    // Pairs the open instrument's bridges (hw/orvel/bridge_pairing.h) and
    // opens them: the status of the first that fails, 2 while some are not
    // listed (`shortfall` then says which). When they cannot be told apart
    // from another instrument's, `refusal` says why and none is opened. Runs
    // under the operation lock (an open's, or an update's after its restart).
    d3xx::err open_bridges(std::string& refusal, std::string& shortfall);
    // Ends an open that a close or the instrument's leaving the bus cut
    // short (`closes`: the close requests counted when the open began).
    [[noreturn]] void give_up_open(const std::string& serial, uint64_t closes) REQUIRES(busy_);
    // True while a thread of `kind` has been started and has not ended.
    bool job_running(job_kind kind) const REQUIRES(threads_mutex_);
    // hw::exception 7 naming `what` while a firmware job or a capture is
    // pending or running, or a close is pending.
    void refuse_while_busy(const char* what) const REQUIRES(threads_mutex_);
    void close_sequence();
    void close_device();
    void capture_thread();
    // Compiles or clocks both trigger engines for every group of `cfg` and
    // applies what the engines' modes imply for the master group and the depth.
    void prepare_triggers(config& cfg);
    void set_serial(std::string serial) EXCLUDES(serial_mutex_);
    // The serial number the open instrument will have after its next
    // restart: the one written by a serial-number change, else its own.
    std::string serial_after_restart() const EXCLUDES(serial_mutex_);
    // The instrument came back from a restart under `serial`.
    void restarted_as(std::string serial) EXCLUDES(serial_mutex_);
    oci::callbacks make_locked_callbacks(const oci::callbacks& inner);

    kor::thread_exception thread_error_;
    kor::semaphore& status_changed_;
    message_sink_t message_sink_;  // the communication keeps a reference to it
    std::atomic<hw::model_t> model_;
    const core_timing timing_;
    hw::status status_;
    libusb::driver driver_;
    libusb::interface_bulk bulk_;
    kor::timed_mutex busy_ ACQUIRED_BEFORE(config_mutex_, threads_mutex_, serial_mutex_);
    const capabilities caps_;
    communication comm_;
    oci_loader_t oci_loader_;
    status_t dev_status_;
    mutable kor::mutex config_mutex_;
    config device_config_ GUARDED_BY(config_mutex_);
    std::array<fxt::core, 2> engines_;
    std::atomic<hw::trigger_mode_t>& trigger_mode_;
    spi_port port_;
    fpga_t fpga_;
    oci_t oci_regs_;
    kor::version<uint16_t> fpga_version_;
    kor::version<uint16_t> mcu_version_;
    status_getter getter_;
    config_loader loader_;
    progress_t progress_;
    capture_t capture_proc_;
    update updater_;
    oci_configurator oci_cfg_;
    oci::callbacks oci_callbacks_;
    mutable kor::mutex serial_mutex_;
    std::string serial_ GUARDED_BY(serial_mutex_);
    // A serial number written to the instrument takes effect at its next
    // restart; until then it runs under `from`.
    struct serial_change {
        std::string from, to;
    };
    std::optional<serial_change> written_serial_ GUARDED_BY(serial_mutex_);

    // The core's threads.
    mutable kor::mutex threads_mutex_;
    std::condition_variable threads_changed_;
    std::list<worker> workers_ GUARDED_BY(threads_mutex_);
    bool capture_active_ GUARDED_BY(threads_mutex_) = false;
    unsigned closes_pending_ GUARDED_BY(threads_mutex_) = 0;
    bool stopping_ GUARDED_BY(threads_mutex_) = false;
    // Set by abort() for a capture thread that has not reached the procedure yet.
    std::atomic<bool> abort_requested_{false};
    // Counts close() calls: an open that sees it change was closed under it.
    std::atomic<uint64_t> close_requests_{0};
};

}  // namespace orvel
