/*
 * Opens several instruments as one set, each in its own session, and numbers their channels one
 * after another, the first instrument's first. run builds one orvel_chain::multi_capture from the
 * sessions with the same settings for all, launches and follows it under a Ctrl-C guard, then
 * stops every instrument and collects what each holds. letter and progress_text give the names
 * "A", "B", ... used in channel names, descriptions and the progress line.
 */
#include "instrument_set.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include "time_text.h"
#include "values.h"

namespace orvel_cli {

using namespace std::chrono_literals;

// Every serial is checked for repeats before any is opened, so a repeated serial opens nothing;
// each instrument's first channel is the sum of the counts before it, e.g. two 54-channel
// instruments start at 0 and 54.
instrument_set::instrument_set(const std::vector<std::string>& serials) {
    std::set<std::string> seen;
    for (const auto& s : serials)
        if (!seen.insert(s).second) throw std::invalid_argument("instrument " + s + " is given twice");
    unsigned first = 0;
    for (const auto& s : serials) {
        sessions_.push_back(open_instrument(s));
        first_channel_.push_back(first);
        first += orvel_cli::channel_count(sessions_.back()->model());
    }
}

std::string instrument_set::letter(std::size_t k) {
    std::string name;
    // Bijective base 26: the post-decrement makes each further digit count from A, so 0 gives "A",
    // 25 "Z", 26 "AA" and 27 "AB".
    do {
        name.insert(name.begin(), static_cast<char>('A' + k % 26));
        k /= 26;
    } while (k-- > 0);
    return name;
}

unsigned instrument_set::channel_count() const {
    // Assumes at least one instrument: the last one's first channel plus its own count.
    return first_channel_.back() + orvel_cli::channel_count(sessions_.back()->model());
}

std::pair<std::size_t, unsigned> instrument_set::locate(unsigned number) const {
    std::size_t k = first_channel_.size() - 1;
    while (k > 0 && number < first_channel_[k]) --k;
    return {k, number - first_channel_[k]};
}

std::string instrument_set::channel_name(unsigned number) const {
    const auto [k, own] = locate(number);
    return letter(k) + "_D" + std::to_string(own);
}

std::string instrument_set::description() const {
    std::string text;
    for (std::size_t k = 0; k < sessions_.size(); ++k) {
        if (k) text += ", ";
        text += letter(k) + " = " + model_name(sessions_[k]->model()) + " " + sessions_[k]->serial();
    }
    return text;
}

instrument_set::run_result instrument_set::run(const capture_request& r, orvel_chain::arrangement how,
                                               const std::vector<orvel_chain::member_arming>& arming,
                                               std::chrono::milliseconds follower_timeout, progress_line& line) {
    std::vector<orvel_chain::member> members;
    for (std::size_t k = 0; k < sessions_.size(); ++k) {
        orvel_chain::member m;
        m.handle = sessions_[k]->handle();
        m.serial = sessions_[k]->serial();
        // Every member gets settings made from the one request; only the arming differs per
        // member, so arming needs an entry for each session.
        m.settings = make_settings(r);
        m.arming = arming[k];
        members.push_back(std::move(m));
    }
    orvel_chain::multi_capture capture(std::move(members), how, follower_timeout);
    const auto show = [&](const std::vector<orvel_chain::member_progress>& p) { line.show(progress_text(p)); };
    const auto interrupted = [] { return interrupt_guard::requested(); };
    run_result result;
    {
        // Ctrl-C stops the capture (not the tool) until every instrument has stopped.
        interrupt_guard interrupts;
        line.show("configuring the instruments...");
        // launch yields an outcome when the capture ended while starting; only otherwise is it
        // followed to its end.
        if (auto ended = capture.launch(interrupted, show))
            result.how = *ended;
        else
            result.how = capture.follow(interrupted, show);
        if (!result.how.complete)
            line.show(result.how.interrupted ? "stopping the capture..." : "stopping every instrument...");
        // stop_all runs on every ending, complete or not, with a 60 s bound; a false result is
        // reported only after the progress line is cleared.
        result.stopped = capture.stop_all(60s);
    }
    line.clear();
    if (!result.stopped) std::fprintf(stderr, "orvel: an instrument did not stop within 60 s\n");
    result.held = capture.results();
    return result;
}

std::string progress_text(const std::vector<orvel_chain::member_progress>& progress) {
    std::string text;
    for (std::size_t k = 0; k < progress.size(); ++k) {
        const auto& p = progress[k];
        if (k) text += " | ";
        text += instrument_set::letter(k) + ": ";
        switch (p.phase) {
            case orvel_chain::member_phase::configuring:
                text += "configuring";
                break;
            case orvel_chain::member_phase::filling:
                text += "pre-trigger " + capture_file::duration_text(p.fill_left);
                break;
            case orvel_chain::member_phase::waiting:
                text += "waiting for trigger";
                break;
            case orvel_chain::member_phase::streaming:
                // Share of the wanted post-trigger samples, capped at 100: 450 of 1000 shows
                // "streaming 45%".
                text += "streaming " + std::to_string(std::min<uint64_t>(100, p.post * 100 / p.post_wanted)) + "%";
                break;
            case orvel_chain::member_phase::done:
                text += "done";
                break;
        }
    }
    return text + " (Ctrl-C to stop)";
}

}  // namespace orvel_cli
