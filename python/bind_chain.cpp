// capture_chain: one capture across several instruments, their channels
// returned on the first one's time axis.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "chain_delays.h"
#include "chain_plan.h"
#include "handle.h"
#include "models.h"
#include "multi_capture.h"

namespace orvel_py {

namespace {

using orvel_chain::arrangement;

// Moves a channel's arrays onto the axis: own sample s becomes s + offset;
// records before the axis's sample 0 settle the level there, the first
// record stands for the level from the start, and records at or past
// `samples` are dropped.
py::tuple place(py::tuple columns, int64_t offset, uint64_t samples) {
    auto sample_array = columns[0].cast<py::array_t<uint64_t>>();
    auto level_array = columns[1].cast<py::array_t<uint8_t>>();
    auto s = sample_array.mutable_unchecked<1>();
    const py::ssize_t n = s.shape(0);
    py::ssize_t first = 0, end = n;
    for (py::ssize_t i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(s(i)) + offset;
        if (at <= 0) first = i;
        if (at >= static_cast<int64_t>(samples)) {
            end = i;
            break;
        }
    }
    end = std::max(end, std::min<py::ssize_t>(first + 1, n));  // keep the level at 0
    for (py::ssize_t i = first; i < end; ++i) s(i) = static_cast<uint64_t>(static_cast<int64_t>(s(i)) + offset);
    if (first < end) s(first) = 0;
    const py::slice kept(first, end, 1);
    return py::make_tuple(sample_array[kept], level_array[kept]);
}

// What one instrument of the capture did, for its entry in the result.
struct member_report {
    const char* status = "stopped";
    std::optional<int> code;  // the library's code of its failure
    std::string text;         // what happened, when not complete
};

const char* const complete_status = "complete";

// The stored failure of a handle and its text.
std::pair<int, std::string> stored_failure(void* h) {
    const int code = orvelapi_get_last_error(h);
    return {code, code == OK ? std::string() : last_error_text(h)};
}

// Each instrument's ending, from how the capture ended and what the
// instrument itself says once stopped. `launched` is false for an
// instrument the launch never reached (its flags and stored failure are an
// older capture's). Runs without the GIL.
std::vector<member_report> describe(const orvel_chain::multi_capture& capture,
                                    const std::vector<orvel_chain::member_result>& held,
                                    const std::vector<bool>& launched, const orvel_chain::outcome& how_ended,
                                    bool interrupted, double follower_timeout) {
    const auto& members = capture.members();
    std::optional<std::string> cause;  // why the capture ended early, when it was not the user
    if (how_ended.failed)
        cause = "instrument " + members[*how_ended.failed].serial + " failed";
    else if (how_ended.timed_out)
        cause = "instrument " + members[*how_ended.timed_out].serial + " did not trigger";
    std::vector<member_report> out(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
        member_report& r = out[k];
        void* h = members[k].handle;
        if (how_ended.timed_out == k) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", follower_timeout);
            r.status = "not triggered";
            r.text = std::string("did not trigger within ") + seconds + " s of the first trigger; stopped";
            continue;
        }
        if (how_ended.failed == k) {
            const auto [code, text] = launched[k] ? stored_failure(h) : std::pair<int, std::string>{OK, {}};
            r.status = "failed";
            r.code = how_ended.error != OK ? how_ended.error : code;
            if (r.code == OK) r.code.reset();
            r.text = !how_ended.error_text.empty() ? how_ended.error_text : text;
            continue;
        }
        if (!launched[k]) {
            r.status = interrupted ? "interrupted" : "stopped";
            r.text = interrupted ? "not started: interrupted before its launch"
                                 : "not started: " + cause.value_or("the capture ended") + " first";
            continue;
        }
        const auto [code, text] = stored_failure(h);
        bool done = false;
        orvelapi_get_capture_done_flag(h, &done);
        const uint64_t depth = members[k].settings.sampling_depth;
        // Done with every sample: complete, also when the instrument then
        // left its stop unacknowledged (the code and text still say so).
        if (done && held[k].triggered && held[k].total >= depth && (code == OK || code == NOT_RESPONDING)) {
            r.status = complete_status;
            if (code != OK) {
                r.code = code;
                r.text = text;
            }
        } else if (code == ABORTED || code == OK) {
            // Stopped by capture_chain: on the user's Ctrl-C, or because another instrument ended the capture.
            r.status = interrupted ? "interrupted" : "stopped";
            r.text = interrupted ? "stopped by the user's interrupt"
                                 : "stopped because " + cause.value_or("the capture ended");
            if (code != OK) r.code = code;
        } else {
            r.status = "failed";
            r.code = code;
            r.text = text;
        }
    }
    return out;
}

// Which instruments the launch reached: every one, unless the launch itself
// ended early. A wired trigger launches them in order; a chain launches the
// followers in order and then the leader.
std::vector<bool> reached(std::size_t n, orvel_chain::arrangement how,
                          const std::optional<orvel_chain::outcome>& ended) {
    std::vector<bool> out(n, true);
    if (!ended) return out;
    if (how == orvel_chain::arrangement::wired_trigger) {
        // Only a refused launch ends a wired launch: that one and the later ones never started.
        if (ended->failed)
            for (std::size_t k = *ended->failed; k < n; ++k) out[k] = false;
        return out;
    }
    // A chain's launch ends before the leader starts (or with its launch refused).
    out[0] = false;
    return out;
}

py::dict capture_chain(const py::sequence& instrument_list, const std::vector<std::string>& serials,
                       const orvelapi_settings_t& settings, orvelapi_trigger_description_t trigger,
                       std::optional<orvelapi_trigger_description_t> trigger_b, bool chain, bool external_timebase,
                       double follower_timeout, std::optional<std::vector<double>> delays_ns) {
    // References to the ORVEL objects, held until the call returns: while
    // the GIL is released another thread may drop its own references (or
    // empty the list given), and the handles must live on.
    std::vector<py::object> kept;
    std::vector<orvel_handle*> instruments;
    for (const py::handle item : instrument_list) {
        if (item.is_none()) throw py::value_error("an instrument is None");
        kept.push_back(py::reinterpret_borrow<py::object>(item));
        instruments.push_back(kept.back().cast<orvel_handle*>());
    }
    if (instruments.size() != serials.size())
        throw py::value_error("give one serial number per instrument (they name the chain delays and errors)");
    for (std::size_t k = 0; k < instruments.size(); ++k)
        for (std::size_t j = 0; j < k; ++j) {
            if (instruments[j] == instruments[k])
                throw py::value_error("instrument " + std::to_string(k) + " is instrument " + std::to_string(j) +
                                      " again: give each ORVEL object once");
            if (serials[j] == serials[k]) throw py::value_error("serial number " + serials[k] + " is given twice");
        }
    if (!(follower_timeout > 0) || !std::isfinite(follower_timeout))
        throw py::value_error("follower_timeout must be a positive number of seconds");
    const arrangement how = chain ? arrangement::chain : arrangement::wired_trigger;
    std::vector<orvel_chain::member_arming> arming;
    try {
        arming = orvel_chain::plan_arming(how, instruments.size(), trigger,
                                          trigger_b.value_or(orvelapi_trigger_description_t{TRG_NOTRIG, 0}),
                                          external_timebase);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    std::vector<int64_t> delays(instruments.size(), 0);
    py::list warnings;
    if (delays_ns) {
        if (delays_ns->size() != instruments.size())
            throw py::value_error("delays_ns: give one delay per instrument (the first one's is 0)");
        for (std::size_t k = 0; k < delays.size(); ++k)
            delays[k] = orvel_chain::delay_samples((*delays_ns)[k], settings.s_clk);
    } else if (chain) {
        const auto file = orvel_chain::default_delay_file();
        for (std::size_t k = 1; k < instruments.size(); ++k) {
            if (const auto ns = orvel_chain::find_delay_ns(file, serials[0], serials[k]))
                delays[k] = orvel_chain::delay_samples(*ns, settings.s_clk);
            else
                warnings.append("no calibrated chain delay from " + serials[0] + " to " + serials[k] + "; using 0");
        }
    }

    std::vector<orvel_chain::member> members;
    for (std::size_t k = 0; k < instruments.size(); ++k)
        members.push_back({instruments[k]->get(), serials[k], settings, arming[k]});
    orvel_chain::multi_capture capture(std::move(members), how,
                                       std::chrono::milliseconds(std::llround(follower_timeout * 1000)));
    // A signal handler's exception ends the capture. A KeyboardInterrupt
    // (Ctrl-C) is taken as the user's stop: the instruments are stopped and
    // the call returns what they hold, marked interrupted. Any other
    // exception is raised once every instrument has stopped.
    bool interrupted = false;
    std::optional<py::error_already_set> raised;
    const auto check_signals = [&] {
        if (PyErr_CheckSignals() == 0) return;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            interrupted = true;
        } else if (!raised) {
            raised.emplace();  // takes the exception
        } else {
            PyErr_Clear();
        }
    };
    const auto stop_requested = [&] {
        py::gil_scoped_acquire gil;
        check_signals();
        return interrupted || raised.has_value();
    };
    const auto quiet = [](const std::vector<orvel_chain::member_progress>&) {};
    orvel_chain::outcome how_ended;
    std::vector<orvel_chain::member_result> held;
    std::vector<member_report> reports;
    std::string read_failure;
    {
        py::gil_scoped_release release;
        const std::optional<orvel_chain::outcome> launch_ended = capture.launch(stop_requested, quiet);
        how_ended = launch_ended ? *launch_ended : capture.follow(stop_requested, quiet);
        const bool stopped = capture.stop_all(std::chrono::seconds(60));
        try {
            held = capture.results();
        } catch (const std::exception& e) {
            read_failure = e.what();
        }
        if (read_failure.empty()) {
            reports = describe(capture, held, reached(instruments.size(), how, launch_ended), how_ended, interrupted,
                               follower_timeout);
            if (!stopped)
                for (member_report& r : reports)
                    if (r.status != complete_status && r.text.empty()) r.text = "did not stop within 60 s";
        }
    }
    if (raised) throw std::move(*raised);
    if (!read_failure.empty()) throw std::runtime_error(read_failure);

    std::string error;
    if (how_ended.timed_out)
        error = "instrument " + serials[*how_ended.timed_out] + " did not trigger within the follower time-out";
    else if (how_ended.failed)
        error = "instrument " + serials[*how_ended.failed] + " failed (code " + std::to_string(how_ended.error) +
                "): " + how_ended.error_text;

    const orvel_chain::axis_placement placement = orvel_chain::place_on_axis(held, delays);
    const std::optional<std::size_t> axis = placement.axis;
    const uint64_t axis_samples = axis ? held[*axis].total : 0;
    py::list offsets, channels, members_out;
    for (std::size_t k = 0; k < held.size(); ++k) {
        py::dict entry;
        entry["serial"] = serials[k];
        entry["status"] = reports[k].status;
        entry["samples"] = held[k].total;
        entry["trigger"] = held[k].triggered ? py::object(py::int_(held[k].trigger)) : py::object(py::none());
        entry["offset"] = py::none();
        entry["span"] = py::none();
        entry["error_code"] =
            reports[k].code ? py::object(py::cast(ihwapi_err_code_t(*reports[k].code))) : py::object(py::none());
        entry["error"] = reports[k].text.empty() ? py::object(py::none()) : py::object(py::str(reports[k].text));
        members_out.append(entry);
        if (!placement.offsets[k]) {
            offsets.append(py::none());
            channels.append(py::none());
            continue;
        }
        const int64_t offset = *placement.offsets[k];
        offsets.append(offset);
        entry["offset"] = offset;
        const orvel_chain::axis_span span = orvel_chain::span_on_axis(held[k].total, offset, axis_samples);
        if (span.first == span.end) {
            // Placed wholly before or after the axis: nothing of it lies on it.
            const std::string what = "instrument " + serials[k] + " lies outside the axis (its sample 0 at " +
                                     std::to_string(offset) + ", the axis " + std::to_string(axis_samples) +
                                     " samples long)";
            entry["error"] = reports[k].text.empty() ? what : reports[k].text + "; " + what;
            error = error.empty() ? what : error + "; " + what;
            channels.append(py::none());
            continue;
        }
        entry["span"] = py::make_tuple(span.first, span.end);
        py::list columns;
        const orvel_tools::model_row* model = orvel_tools::find_model(instruments[k]->model());
        const unsigned count = model ? model->channels : 0;
        for (unsigned ch = 0; ch < count; ++ch) {
            try {
                columns.append(place(transitions(*instruments[k], int(ch), 0, std::nullopt), offset, axis_samples));
            } catch (const call_failure& e) {
                if (e.code != NO_DATA) throw;
                columns.append(py::none());  // a channel that holds nothing: its group was not captured
            }
        }
        channels.append(columns);
    }
    // A Ctrl-C while the arrays were read still returns them.
    check_signals();
    if (raised) throw std::move(*raised);
    const bool complete =
        std::all_of(reports.begin(), reports.end(), [](const member_report& r) { return r.status == complete_status; });
    py::dict out;
    out["complete"] = complete;
    out["interrupted"] = interrupted;
    out["error"] = error.empty() ? py::object(py::none()) : py::object(py::str(error));
    out["sample_rate"] = settings.s_clk;
    out["samples"] = axis_samples;
    out["trigger"] = axis ? py::object(py::int_(held[*axis].trigger)) : py::object(py::none());
    out["axis"] = axis ? py::object(py::int_(*axis)) : py::object(py::none());
    out["offsets"] = offsets;
    out["channels"] = channels;
    out["instruments"] = members_out;
    out["warnings"] = warnings;
    return out;
}

}  // namespace

void bind_chain(py::module_& m) {
    m.def("capture_chain", &capture_chain,
          "One capture across several open instruments (ORVEL objects; the first leads), returned on one time "
          "axis. The call keeps its own references to the ORVEL objects until it returns, so other threads may "
          "drop theirs meanwhile.\n\n"
          "Without chain, every instrument is armed on its external trigger input (trigger must be TRG_EXT_RISING "
          "or TRG_EXT_FALLING: one signal wired to all). With chain (experimental), the first one triggers on "
          "trigger/trigger_b and its trigger output, wired to the others' trigger inputs, starts them; they are "
          "armed first. external_timebase: the others take their sample clock from their time-base input. "
          "delays_ns: each instrument's chain delay; by default the calibrated ones stored by `orvel "
          "chain-calibrate` (0, with a warning, when none is stored). A follower that has not triggered "
          "follower_timeout seconds after the first trigger ends the capture.\n\n"
          "Ctrl-C (KeyboardInterrupt) stops every instrument and the call returns what they hold, with "
          "interrupted True (a loop of captures should check it); an exception raised by another signal "
          "handler is raised once every instrument has stopped.\n\n"
          "Returns a dict: complete (bool: every instrument complete), interrupted (bool), error (text or None: "
          "the instrument that ended the capture, or one that lies outside the axis), sample_rate, samples (of "
          "the axis), trigger (its sample on the axis), axis (the instrument whose samples the axis counts: the "
          "first that triggered), offsets (per instrument, where its sample 0 lies on the axis; None when it did "
          "not trigger), channels (per instrument, a list of (sample indices, levels) NumPy pairs per channel on "
          "the axis; None when it did not trigger or lies outside the axis, and None for a channel that holds no "
          "samples, as get_transitions raises NO_DATA for it), instruments, warnings.\n\n"
          "instruments: per instrument a dict: serial; status, one of 'complete' (ran to its end), 'failed' (its "
          "own failure), 'not triggered' (stopped after follower_timeout), 'stopped' (stopped, or never "
          "started, because another instrument ended the capture), 'interrupted' (stopped by Ctrl-C); samples "
          "(how many it holds, 0 when none); trigger (its trigger's sample in its own samples, or None); offset "
          "(its sample 0 on the axis, or None); span ((first, end): the samples of the axis it holds, or None: "
          "outside them its channels are unknown, their arrays end with its data); error_code (an ErrorCode or "
          "None) and error (what happened, or None when it completed cleanly).",
          py::arg("instruments"), py::arg("serial_numbers"), py::arg("settings"), py::arg("trigger"),
          py::arg("trigger_b") = py::none(), py::arg("chain") = false, py::arg("external_timebase") = false,
          py::arg("follower_timeout") = 10.0, py::arg("delays_ns") = py::none());
}

}  // namespace orvel_py
