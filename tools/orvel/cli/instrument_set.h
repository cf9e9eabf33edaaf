#pragma once
// Several open instruments captured as one: their sessions, the file's
// channel numbering across them, one run of the capture with progress and
// Ctrl-C, and where each one's samples lie on the shared time axis.
// Shared by `orvel capture -d A -d B` and `orvel chain-calibrate`.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_request.h"
#include "chain_plan.h"
#include "multi_capture.h"
#include "session.h"
#include "terminal.h"

namespace orvel_cli {

class instrument_set {
public:
    // Opens the instruments of `serials` (distinct), each on its own handle.
    explicit instrument_set(const std::vector<std::string>& serials);

    std::size_t size() const { return sessions_.size(); }
    session& at(std::size_t k) { return *sessions_[k]; }
    // "A", "B", ... : how files and messages name the instruments.
    static std::string letter(std::size_t k);
    // Channels of every instrument together, and the instrument and own
    // channel of a channel number counted across them (the first
    // instrument's channels first).
    unsigned channel_count() const;
    std::pair<std::size_t, unsigned> locate(unsigned number) const;
    // "A_D5": the instrument's letter and its own channel.
    std::string channel_name(unsigned number) const;
    // "A = ORVEL L (54 channels) 7391603000001, B = ...".
    std::string description() const;

    // How the run ended, and what each instrument holds.
    struct run_result {
        orvel_chain::outcome how;
        std::vector<orvel_chain::member_result> held;
        bool stopped = true;  // every instrument stopped within the bound
    };
    // Launches and follows one capture on all of them (progress on `line`,
    // Ctrl-C stops it), then stops them all.
    run_result run(const capture_request& r, orvel_chain::arrangement how,
                   const std::vector<orvel_chain::member_arming>& arming, std::chrono::milliseconds follower_timeout,
                   progress_line& line);

private:
    std::vector<std::unique_ptr<session>> sessions_;
    std::vector<unsigned> first_channel_;  // per instrument, its channel 0 counted across all
};

// The progress of every instrument on one line: "A: streaming 45% | B: ...".
std::string progress_text(const std::vector<orvel_chain::member_progress>& progress);

}  // namespace orvel_cli
