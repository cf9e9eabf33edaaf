// capture_chain: one capture across several instruments, their channels
// returned on the first one's time axis.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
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

py::dict capture_chain(const std::vector<orvel_handle*>& instruments, const std::vector<std::string>& serials,
                       const orvelapi_settings_t& settings, orvelapi_trigger_description_t trigger,
                       std::optional<orvelapi_trigger_description_t> trigger_b, bool chain, bool external_timebase,
                       double follower_timeout, std::optional<std::vector<double>> delays_ns) {
    if (instruments.size() != serials.size())
        throw py::value_error("give one serial number per instrument (they name the chain delays and errors)");
    for (const orvel_handle* i : instruments)
        if (!i) throw py::value_error("an instrument is None");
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
    bool signalled = false;
    const auto interrupted = [&] {
        py::gil_scoped_acquire gil;
        signalled = signalled || PyErr_CheckSignals() != 0;
        return signalled;
    };
    const auto quiet = [](const std::vector<orvel_chain::member_progress>&) {};
    orvel_chain::outcome how_ended;
    std::vector<orvel_chain::member_result> held;
    {
        py::gil_scoped_release release;
        if (auto ended = capture.launch(interrupted, quiet))
            how_ended = *ended;
        else
            how_ended = capture.follow(interrupted, quiet);
        capture.stop_all(std::chrono::seconds(60));
        held = capture.results();
    }
    if (signalled) throw py::error_already_set();  // KeyboardInterrupt, every instrument stopped

    std::string error;
    if (how_ended.timed_out)
        error = "instrument " + serials[*how_ended.timed_out] + " did not trigger within the follower time-out";
    else if (how_ended.failed)
        error = "instrument " + serials[*how_ended.failed] + " failed (code " + std::to_string(how_ended.error) +
                "): " + how_ended.error_text;

    const orvel_chain::axis_placement placement = orvel_chain::place_on_axis(held, delays);
    const std::optional<std::size_t> axis = placement.axis;
    py::list offsets, channels;
    for (std::size_t k = 0; k < held.size(); ++k) {
        if (!placement.offsets[k]) {
            offsets.append(py::none());
            channels.append(py::none());
            continue;
        }
        const int64_t offset = *placement.offsets[k];
        offsets.append(offset);
        py::list columns;
        void* h = instruments[k]->get();
        const orvel_tools::model_row* model = orvel_tools::find_model(instruments[k]->model());
        const unsigned count = model ? model->channels : 0;
        for (unsigned ch = 0; ch < count; ++ch)
            columns.append(place(transitions(h, int(ch), 0, std::nullopt), offset, held[*axis].total));
        channels.append(columns);
    }
    py::dict out;
    out["complete"] = how_ended.complete;
    out["error"] = error.empty() ? py::object(py::none()) : py::object(py::str(error));
    out["sample_rate"] = settings.s_clk;
    out["samples"] = axis ? held[*axis].total : 0;
    out["trigger"] = axis ? py::object(py::int_(held[*axis].trigger)) : py::object(py::none());
    out["axis"] = axis ? py::object(py::int_(*axis)) : py::object(py::none());
    out["offsets"] = offsets;
    out["channels"] = channels;
    out["warnings"] = warnings;
    return out;
}

}  // namespace

void bind_chain(py::module_& m) {
    m.def("capture_chain", &capture_chain,
          "One capture across several open instruments (ORVEL objects; the first leads), returned on one time "
          "axis.\n\n"
          "Without chain, every instrument is armed on its external trigger input (trigger must be TRG_EXT_RISING "
          "or TRG_EXT_FALLING: one signal wired to all). With chain (experimental), the first one triggers on "
          "trigger/trigger_b and its trigger output, wired to the others' trigger inputs, starts them; they are "
          "armed first. external_timebase: the others take their sample clock from their time-base input. "
          "delays_ns: each instrument's chain delay; by default the calibrated ones stored by `orvel "
          "chain-calibrate` (0, with a warning, when none is stored). A follower that has not triggered "
          "follower_timeout seconds after the first trigger ends the capture.\n\n"
          "Returns a dict: complete (bool), error (text or None), sample_rate, samples (of the axis), trigger "
          "(its sample on the axis), axis (the instrument whose samples the axis counts: the first that "
          "triggered), offsets (per instrument, where its sample 0 lies on the axis; None when it did not "
          "trigger), channels (per instrument, a list of (sample indices, levels) NumPy pairs per channel on the "
          "axis; None when it did not trigger), warnings. Ctrl-C stops every instrument and raises "
          "KeyboardInterrupt.",
          py::arg("instruments"), py::arg("serial_numbers"), py::arg("settings"), py::arg("trigger"),
          py::arg("trigger_b") = py::none(), py::arg("chain") = false, py::arg("external_timebase") = false,
          py::arg("follower_timeout") = 10.0, py::arg("delays_ns") = py::none());
}

}  // namespace orvel_py
