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
    // Both arrays come from the tuple as given; `mutable_unchecked` rewrites the sample array in
    // place with no bounds checks. The returned pair is sliced from these same arrays.
    auto sample_array = columns[0].cast<py::array_t<uint64_t>>();
    auto level_array = columns[1].cast<py::array_t<uint8_t>>();
    auto s = sample_array.mutable_unchecked<1>();
    const py::ssize_t n = s.shape(0);
    // `first` ends as the last record whose shifted sample is at or before axis sample 0, and
    // `end` as the first record at or past `samples`. For example, samples [0,5,12,20] with offset
    // -6 and samples 10 shift to [-6,-1,6,14], giving first=1 and end=3.
    py::ssize_t first = 0, end = n;
    for (py::ssize_t i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(s(i)) + offset;
        if (at <= 0) first = i;
        if (at >= static_cast<int64_t>(samples)) {
            end = i;
            break;
        }
    }
    // Even when every record lies at or past `samples` (end would be 0), the record at `first` is
    // kept so the level at axis sample 0 is known. With offset 20 and samples 10, record 0 alone
    // survives. With n=0, end stays 0 and both arrays come back empty.
    end = std::max(end, std::min<py::ssize_t>(first + 1, n));  // keep the level at 0
    // Only the kept range is shifted. In the example, sample 5 becomes -1 (wrapped through
    // uint64_t) and 12 becomes 6.
    for (py::ssize_t i = first; i < end; ++i) s(i) = static_cast<uint64_t>(static_cast<int64_t>(s(i)) + offset);
    // The kept first record is pinned to 0: a negative shifted sample carries the level into axis
    // sample 0, and a positive one stands for the level from the start. The example returns
    // samples [0,6].
    if (first < end) s(first) = 0;
    // NumPy slicing yields views of the arrays rewritten above, so the caller's sample array holds
    // the shifted values too.
    const py::slice kept(first, end, 1);
    return py::make_tuple(sample_array[kept], level_array[kept]);
}

// What one instrument of the capture did, for its entry in the result.
struct member_report {
    // Describe fills every field; this default only remains for a report that none of its branches
    // touches.
    const char* status = "stopped";
    std::optional<int> code;  // the library's code of its failure
    std::string text;         // what happened, when not complete
};

// Statuses are compared with this pointer by identity in capture_chain, so a complete status must
// be assigned from this constant and never from an equal literal.
const char* const complete_status = "complete";

// Each instrument's ending, from how the capture ended.
std::vector<member_report> describe(const std::vector<orvel_chain::member>& members,
                                    const orvel_chain::outcome& how_ended) {
    // Why instruments were stopped or never started, when not by the user.
    std::string cause = "the capture ended";
    // A refusal takes precedence over a failing instrument in the cause given to the others.
    // `failed` holds the index of the instrument that failed.
    if (how_ended.misaligned)
        cause = "the capture was refused";
    else if (how_ended.failed)
        cause = "instrument " + members[*how_ended.failed].serial + " failed";
    // A member with no entry in how_ended.members is judged from a default-constructed
    // member_status.
    std::vector<member_report> out(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
        member_report& r = out[k];
        const orvel_chain::member_status none;
        const orvel_chain::member_status& ms = k < how_ended.members.size() ? how_ended.members[k] : none;
        // The checks run in order (complete, failed, never launched, launched but stopped), so a
        // complete member is never reported as failed.
        if (ms.complete) {
            // Every sample is in; a stop the instrument left unacknowledged is still said.
            r.status = complete_status;
            if (ms.stop_unacknowledged) {
                r.code = ms.error;
                r.text = ms.error_text;
            }
        } else if (ms.failed) {
            // Only the member whose index equals timed_out is 'not triggered'; any other failure
            // is 'failed'.
            r.status = how_ended.timed_out == k ? "not triggered" : "failed";
            // No code is reported when the error is OK, even though the member failed.
            if (ms.error != OK) r.code = ms.error;
            r.text = ms.error_text.empty() ? "failed" : ms.error_text;
        } else if (!ms.launched) {
            r.status = how_ended.interrupted ? "interrupted" : "stopped";
            r.text = "not started: " + (how_ended.interrupted ? std::string("interrupted by the user") : cause);
        } else {
            r.status = how_ended.interrupted ? "interrupted" : "stopped";
            // A launched member that was stopped always gets ABORTED. Its text is what the tool
            // recorded when it stopped it, or the shared cause.
            r.code = ABORTED;
            r.text = ms.stopped_by_tool.empty() ? "stopped: " + cause : ms.stopped_by_tool;
        }
    }
    return out;
}

// Validates the arguments, plans the arming and the delays in samples, then runs the capture with
// the GIL released. After that it reads every instrument's transitions onto the first-triggered
// instrument's time axis and builds the result dict.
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
        // None is rejected before the cast, so the error names the problem instead of surfacing as
        // a cast failure.
        if (item.is_none()) throw py::value_error("an instrument is None");
        kept.push_back(py::reinterpret_borrow<py::object>(item));
        instruments.push_back(kept.back().cast<orvel_handle*>());
    }
    if (instruments.size() != serials.size())
        throw py::value_error("give one serial number per instrument (they name the chain delays and errors)");
    // A pairwise check rejects the same ORVEL object twice (compared by handle pointer) or the
    // same serial twice.
    for (std::size_t k = 0; k < instruments.size(); ++k)
        for (std::size_t j = 0; j < k; ++j) {
            if (instruments[j] == instruments[k])
                throw py::value_error("instrument " + std::to_string(k) + " is instrument " + std::to_string(j) +
                                      " again: give each ORVEL object once");
            if (serials[j] == serials[k]) throw py::value_error("serial number " + serials[k] + " is given twice");
        }
    // The negated comparison also rejects NaN, since NaN > 0 is false; isfinite rejects infinity.
    if (!(follower_timeout > 0) || !std::isfinite(follower_timeout))
        throw py::value_error("follower_timeout must be a positive number of seconds");
    const arrangement how = chain ? arrangement::chain : arrangement::wired_trigger;
    std::vector<orvel_chain::member_arming> arming;
    try {
        // Without trigger_b, the plan gets TRG_NOTRIG with value 0. Planning errors become
        // ValueError before any instrument is touched.
        arming = orvel_chain::plan_arming(how, instruments.size(), trigger,
                                          trigger_b.value_or(orvelapi_trigger_description_t{TRG_NOTRIG, 0}),
                                          external_timebase);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    // Every delay is bounded before anything is launched: one that cannot
    // be right (not a number, beyond the longest chain delay, below -1
    // sample) raises ValueError naming the instrument.
    std::vector<int64_t> delays(instruments.size(), 0);
    py::list warnings;
    // Converts nanoseconds to samples at settings.s_clk. A bound violation is raised again as
    // ValueError, naming where the delay came from and which serial it belongs to.
    const auto samples_of = [&](std::size_t k, double ns, const std::string& source) {
        try {
            return orvel_chain::delay_samples(ns, settings.s_clk);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(source + " (instrument " + serials[k] + "): " + e.what());
        }
    };
    // Explicit delays replace the stored ones entirely. Without them and without chain, every
    // delay stays 0.
    if (delays_ns) {
        if (delays_ns->size() != instruments.size())
            throw py::value_error("delays_ns: give one delay per instrument (the first one's is 0)");
        for (std::size_t k = 0; k < delays.size(); ++k)
            delays[k] = samples_of(k, (*delays_ns)[k], "delays_ns[" + std::to_string(k) + "]");
    } else if (chain) {
        const auto file = orvel_chain::default_delay_file();
        // Only followers (k from 1) are looked up against the first serial; instrument 0 keeps
        // delay 0. A pair missing from the file leaves 0 and adds a warning.
        for (std::size_t k = 1; k < instruments.size(); ++k) {
            if (const auto ns = orvel_chain::find_delay_ns(file, serials[0], serials[k]))
                delays[k] = samples_of(k, *ns, "the chain delay stored in " + file.string());
            else
                warnings.append("no calibrated chain delay from " + serials[0] + " to " + serials[k] + "; using 0");
        }
    }

    std::vector<orvel_chain::member> members;
    for (std::size_t k = 0; k < instruments.size(); ++k)
        members.push_back({instruments[k]->get(), serials[k], settings, arming[k]});
    // follower_timeout is rounded to whole milliseconds, so 2.5 s becomes 2500 ms.
    orvel_chain::multi_capture capture(std::move(members), how,
                                       std::chrono::milliseconds(std::llround(follower_timeout * 1000)));
    // A signal handler's exception ends the capture. A KeyboardInterrupt
    // (Ctrl-C) is taken as the user's stop: the instruments are stopped and
    // the call returns what they hold, marked interrupted. Any other
    // exception is raised once every instrument has stopped.
    bool interrupted = false;
    // Holds the first exception from a signal handler other than KeyboardInterrupt; later ones are
    // cleared and lost.
    std::optional<py::error_already_set> raised;
    const auto check_signals = [&] {
        // PyErr_CheckSignals returns 0 when no handler raised, so nothing changes.
        if (PyErr_CheckSignals() == 0) return;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            interrupted = true;
        } else if (!raised) {
            // The pybind11 error_already_set constructor fetches and clears the pending Python
            // error.
            raised.emplace();  // takes the exception
        } else {
            PyErr_Clear();
        }
    };
    // Called by the capture while the GIL is released, so it takes the GIL itself. Once either
    // flag is set, every later call asks for a stop.
    const auto stop_requested = [&] {
        py::gil_scoped_acquire gil;
        check_signals();
        return interrupted || raised.has_value();
    };
    // Progress reports are ignored.
    const auto quiet = [](const std::vector<orvel_chain::member_progress>&) {};
    orvel_chain::outcome how_ended;
    std::vector<orvel_chain::member_result> held;
    std::vector<member_report> reports;
    std::string read_failure;
    {
        // The GIL is released for launch, follow, stop and reading results; only stop_requested
        // touches Python, and it holds the GIL when it does.
        py::gil_scoped_release release;
        // An outcome from launch means the capture already ended while starting; otherwise follow
        // waits for it to end.
        const std::optional<orvel_chain::outcome> launch_ended = capture.launch(stop_requested, quiet);
        how_ended = launch_ended ? *launch_ended : capture.follow(stop_requested, quiet);
        // stop_all runs however the capture ended, bounded to 60 s. Its result only adds a note to
        // reports that are not complete.
        const bool stopped = capture.stop_all(std::chrono::seconds(60));
        try {
            // The failure is kept as text and thrown after the GIL returns, so a pending signal
            // exception takes precedence.
            held = capture.results();
        } catch (const std::exception& e) {
            read_failure = e.what();
        }
        if (read_failure.empty()) {
            reports = describe(capture.members(), how_ended);
            if (!stopped)
                for (member_report& r : reports)
                    if (r.status != complete_status)
                        r.text += r.text.empty() ? "did not stop within 60 s" : "; did not stop within 60 s";
        }
    }
    // A signal exception is raised only here, after every instrument has been stopped.
    if (raised) throw std::move(*raised);
    // pybind11 translates std::runtime_error into Python's RuntimeError.
    if (!read_failure.empty()) throw std::runtime_error(read_failure);

    // The error names every instrument that failed or did not trigger, or why
    // the capture was refused.
    std::string error;
    // Joins parts with "; ": adding "a" then "b" gives "a; b".
    const auto add_error = [&error](const std::string& what) { error += (error.empty() ? "" : "; ") + what; };
    if (how_ended.misaligned) add_error("refused: " + how_ended.misalignment);
    for (std::size_t k = 0; k < reports.size(); ++k) {
        const member_report& r = reports[k];
        // This check compares by content, unlike the pointer comparisons against complete_status.
        if (r.status == std::string("not triggered"))
            add_error("instrument " + serials[k] + " " + r.text);
        else if (r.status == std::string("failed"))
            add_error("instrument " + serials[k] + " failed" +
                      (r.code ? " (code " + std::to_string(*r.code) + ")" : std::string()) + ": " + r.text);
    }
    for (const std::string& why : how_ended.rearm_reasons) warnings.append("started again: " + why);
    if (how_ended.misaligned)
        for (member_report& r : reports)
            r.text += r.text.empty() ? "not placed: the capture was refused" : "; not placed: the capture was refused";

    // A refused capture places nothing: its triggers may be different edges.
    const orvel_chain::axis_placement placement =
        how_ended.misaligned
            ? orvel_chain::axis_placement{std::nullopt, std::vector<std::optional<int64_t>>(held.size())}
            : orvel_chain::place_on_axis(held, delays);
    const std::optional<std::size_t> axis = placement.axis;
    // The axis is as long as the axis instrument's own sample count, or 0 when no axis was found.
    const uint64_t axis_samples = axis ? held[*axis].total : 0;
    py::list offsets, channels, members_out;
    for (std::size_t k = 0; k < held.size(); ++k) {
        py::dict entry;
        entry["serial"] = serials[k];
        entry["status"] = reports[k].status;
        entry["samples"] = held[k].total;
        // A trigger is reported only when the member triggered and holds at least one sample.
        const bool has_trigger = held[k].triggered && held[k].total > 0;
        entry["trigger"] = has_trigger ? py::object(py::int_(held[k].trigger)) : py::object(py::none());
        entry["offset"] = py::none();
        entry["span"] = py::none();
        entry["error_code"] =
            reports[k].code ? py::object(py::cast(ihwapi_err_code_t(*reports[k].code))) : py::object(py::none());
        entry["error"] = reports[k].text.empty() ? py::object(py::none()) : py::object(py::str(reports[k].text));
        // The dict is appended before offset, span and error are set. A py::dict refers to one
        // Python object, so those later writes still show in the list.
        members_out.append(entry);
        if (!placement.offsets[k]) {
            offsets.append(py::none());
            channels.append(py::none());
            continue;
        }
        const int64_t offset = *placement.offsets[k];
        offsets.append(offset);
        entry["offset"] = offset;
        // An empty span means the instrument lies wholly outside the axis. Its fault is added to
        // both its own error and the overall error.
        const orvel_chain::axis_span span = orvel_chain::span_on_axis(held[k].total, offset, axis_samples);
        if (span.first == span.end) {
            // Placed wholly before or after the axis: nothing it holds lies on it.
            const std::string what =
                orvel_chain::placement_fault("instrument " + serials[k], held[k].total, offset, axis_samples);
            entry["error"] = reports[k].text.empty() ? what : reports[k].text + "; " + what;
            add_error(what);
            channels.append(py::none());
            continue;
        }
        entry["span"] = py::make_tuple(span.first, span.end);
        py::list columns;
        // An unknown model gives zero channels and therefore an empty column list, not None.
        const orvel_tools::model_row* model = orvel_tools::find_model(instruments[k]->model());
        const unsigned count = model ? model->channels : 0;
        for (unsigned ch = 0; ch < count; ++ch) {
            try {
                columns.append(place(transitions(*instruments[k], int(ch), 0, std::nullopt), offset, axis_samples));
            } catch (const call_failure& e) {
                // Only NO_DATA is tolerated. Any other call failure propagates; the instruments
                // are already stopped at this point.
                if (e.code != NO_DATA) throw;
                columns.append(py::none());  // a channel that holds nothing: its group was not captured
            }
        }
        channels.append(columns);
    }
    // A Ctrl-C while the arrays were read still returns them.
    check_signals();
    if (raised) throw std::move(*raised);
    // A refused capture is not complete, whatever its instruments hold.
    const bool complete =
        !how_ended.misaligned &&
        std::all_of(reports.begin(), reports.end(), [](const member_report& r) { return r.status == complete_status; });
    py::dict out;
    out["complete"] = complete;
    out["interrupted"] = interrupted;
    out["error"] = error.empty() ? py::object(py::none()) : py::object(py::str(error));
    out["sample_rate"] = settings.s_clk;
    out["samples"] = axis_samples;
    // The axis instrument's trigger, as held in its own samples.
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
    // The defaults are: trigger_b None, chain off, no external timebase, a 10 s follower_timeout,
    // and stored or zero delays.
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
          "each instrument that failed or did not trigger, one that lies outside the axis, or why a wired capture "
          "was refused: its instruments may have caught different trigger edges, and nothing is placed; "
          "warnings say why it was started again), sample_rate, samples (of "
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
