#pragma once
// Which handle of this process holds which instrument. Opening an instrument
// that another handle holds would reset it under that handle, so it is
// refused; `orvelapi_device_open_first` skips such instruments.
//
// A handle holds a serial from the moment its open is admitted until its core
// has no such instrument open any more (after a failed open or a completed
// close), or until the handle is freed. Once open, what it holds is the
// serial its core has open, which a restart after a serial-number change
// renames.
#include <map>
#include <string>

#include "kor_cpp/utils/thread_annotations.h"

namespace api_utils {

struct api_handles;

class held_devices {
public:
    static held_devices& instance();

    // Admits `h` to open `serial`: false when another handle holds it.
    bool try_hold(api_handles* h, const std::string& serial) EXCLUDES(mutex_);
    // The open admitted by try_hold has returned; from now on `h` holds the
    // serial only while its core has it open.
    void opened(api_handles* h) EXCLUDES(mutex_);
    void forget(api_handles* h) EXCLUDES(mutex_);

private:
    struct claim {
        std::string serial;
        bool opening = true;
    };
    // `h`, with its claim `c`, holds `serial` now.
    static bool holds(api_handles* h, const claim& c, const std::string& serial);

    kor::mutex mutex_;
    std::map<api_handles*, claim> claims_ GUARDED_BY(mutex_);
};

}  // namespace api_utils
