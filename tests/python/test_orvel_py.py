"""The Python module against the virtual instrument.

Run through tools/orvel-virtual with the bench and signals that CTest sets:
one 18-channel instrument, a clock on channel 0 (period 100 samples, high for
50) and UART text on channel 1.
"""
import json
import logging
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

import _orvel_py as o

CLOCK_PERIOD = 100


def settings(depth=200_000, post=100_000):
    s = o.Settings()
    s.sampling_depth = depth
    s.post_trig_depth = post
    s.s_clk = 100_000_000
    s.thresh_capture_mv = [1000] * 6
    s.vcc_gen_mv = [3300] * 6
    s.timebase_src = o.TIMEBASE_INTERNAL
    s.ext_trig_out_polarity = True
    return s


def trigger(kind, channel):
    t = o.TriggerDescription()
    t.type = kind
    t.channel = channel
    return t


def wait_for(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def handle():
    h = o.ORVEL(model=o.ORVEL_S)
    yield h
    # A failed test leaves its instrument open: the next test opens it anew.
    if h.get_device_open_flag():
        h.device_close()
        wait_for(lambda: not h.get_device_open_flag())
    del h


class Records(logging.Handler):
    """Keeps the records of the "orvel" logger; `on_record` runs for each."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.on_record = None

    def emit(self, record):
        self.records.append(record)
        if self.on_record:
            self.on_record(record)

    def messages(self, level=logging.DEBUG):
        return [r.getMessage() for r in list(self.records) if r.levelno >= level]


@pytest.fixture
def orvel_log():
    logger = logging.getLogger("orvel")
    records = Records()
    level = logger.level
    logger.addHandler(records)
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(records)
    logger.setLevel(level)


def test_enumerations_are_shared_with_the_module():
    assert o.ErrorCode(1007) == o.ErrorCode.BUSY
    assert o.BUSY is o.ErrorCode.BUSY
    assert "All is OK" in o.ErrorCode.__doc__ and "Device is busy" in o.ErrorCode.__doc__
    assert int(o.TRG_EXT_RISING) == 31 and int(o.TIMEBASE_EXTERNAL) == 2
    assert (o.GROUPS_COUNT, o.CHANNELS_COUNT, o.THRESHOLDS_COUNT) == (3, 54, 6)


def test_representations():
    assert repr(o.Transition()) == "Transition(value=0, sample_index=0)"
    t = o.TriggerDescription()
    t.channel = -1
    assert repr(t) == "TriggerDescription(type=0, channel=-1)"
    assert repr(o.DeviceDescriptor("7391601000001", "ORVEL")) == "DeviceDescriptor(sn='7391601000001', desc='ORVEL')"


def test_list_shapes_are_checked():
    s = o.Settings()
    with pytest.raises(RuntimeError, match="^io_type must have exactly 54 elements$"):
        s.io_type = [o.IO_PP] * 53
    assert s.io_type == [o.IO_IN] * 54
    with pytest.raises(RuntimeError, match="^Each oci_clk_out_freq group must have 2 elements$"):
        s.oci_clk_out_freq = [[1, 2], [3, 4], [5]]
    assert s.oci_clk_out_freq == [[1, 2], [3, 4], [0, 0]]
    with pytest.raises(RuntimeError, match="^oci_clk_out_enable must have 3 groups$"):
        s.oci_clk_out_enable = [[True, False]]
    s.t_clk = (10, 20)
    assert s.t_clk == [10, 20]


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("ext_in_threshold_mv", 70000, ValueError),
        ("sampling_depth", -1, ValueError),
        ("s_clk", 2**32, ValueError),
        ("trig_order", 256, ValueError),
        ("thresh_capture_mv", [70000] * 6, ValueError),
        ("timebase_src", 3, TypeError),
        ("io_pull", [2] * 54, TypeError),
        ("sampling_depth", "1000", TypeError),
    ],
)
def test_values_out_of_range_raise(field, value, error):
    s = o.Settings()
    with pytest.raises(error):
        setattr(s, field, value)


def test_channel_of_a_trigger_is_a_signed_byte():
    t = o.TriggerDescription()
    with pytest.raises(ValueError):
        t.channel = 128


def test_failed_calls_raise_with_the_code_and_last_error_never_raises(handle):
    handle.free_device_list()
    with pytest.raises(RuntimeError) as failed:
        handle.get_device_descriptor(0)
    assert failed.value.args == ("Failed to get device descriptor. Error code: 1999",)
    assert isinstance(failed.value, o.Error) and failed.value.code == o.UNKNOWN_ERROR
    with pytest.raises(RuntimeError) as per_call:
        handle.trs_get_next(channel_index=18)
    assert per_call.value.args == ("Failed to get next transition. Error code: 1999",)
    assert handle.get_last_error() == o.OK
    with pytest.raises(RuntimeError) as launch:
        handle.launch_new_capture_simple_trigger(
            trigger=trigger(o.TRG_RISING, 40), trigger_b=trigger(o.TRG_NOTRIG, -1), settings=settings()
        )
    assert launch.value.args == ("Failed to launch capture. Error code: 1006",)
    assert handle.get_last_error() == o.OK
    assert "1006 INVALID_ARGUMENT" in handle.get_last_error_text()


@pytest.mark.parametrize("channel", [18, 60, 255, 300, -1])
def test_get_transitions_refuses_a_channel_the_model_lacks_naming_its_channels(handle, channel):
    with pytest.raises(o.Error) as bad:
        handle.get_transitions(channel)
    assert bad.value.args == ("Failed to get transitions. Error code: 1006",)
    assert bad.value.code == o.INVALID_ARGUMENT
    assert bad.value.text.startswith(f"get_transitions: 1006 INVALID_ARGUMENT: channel_index {channel} "), bad.value.text
    assert "[0, 17]" in bad.value.text, bad.value.text


def test_per_call_transition_methods_name_the_models_channels_for_values_beyond_a_byte(handle):
    with pytest.raises(ValueError, match=r"channel_index -1 out of range \[0, 17\]"):
        handle.trs_get_next(-1)


def test_an_errors_text_is_its_own_and_str_shows_it(handle):
    # A capture without an open instrument fails in the background; the
    # handle's last-error text gives that failure first.
    handle.launch_new_capture_simple_trigger(trigger(o.TRG_NOTRIG, -1), trigger(o.TRG_NOTRIG, -1), settings())
    assert wait_for(lambda: handle.get_last_error() != o.OK)
    assert handle.get_last_error() == o.DEVICE_NOT_OPEN
    assert handle.get_last_error_text().startswith("1002 DEVICE_NOT_OPEN"), handle.get_last_error_text()
    handle.free_device_list()
    with pytest.raises(o.Error) as failed:
        handle.get_device_descriptor(0)
    e = failed.value
    assert e.args == ("Failed to get device descriptor. Error code: 1999",) and e.code == o.UNKNOWN_ERROR
    assert e.text.startswith("orvelapi_get_device_descriptor: 1999 UNKNOWN_ERROR"), e.text
    assert str(e) == f"Failed to get device descriptor. Error code: 1999 ({e.text})"
    # Another thread's failure does not become this thread's text.
    other = []

    def fail_elsewhere():
        with pytest.raises(o.Error) as elsewhere:
            handle.trs_before(40, 0)
        other.append(elsewhere.value.text)

    t = threading.Thread(target=fail_elsewhere)
    t.start()
    t.join()
    assert other and other[0].startswith("orvelapi_trs_before: 1999"), other
    with pytest.raises(o.Error) as again:
        handle.get_device_descriptor(1)
    assert again.value.text.startswith("orvelapi_get_device_descriptor: 1999"), again.value.text


@pytest.mark.parametrize(
    "code, name",
    [
        (1013, "NO_DATA"), (2000, "USB_ERRORS"), (3000, "USB3_ERRORS"),  # as before
        (2001, "LIBUSB_ERROR_IO"), (2004, "LIBUSB_ERROR_NO_DEVICE"), (2007, "LIBUSB_ERROR_TIMEOUT"),
        (2012, "LIBUSB_ERROR_NOT_SUPPORTED"), (2099, "LIBUSB_ERROR_OTHER"),
        (3002, "FT_DEVICE_NOT_FOUND"), (3004, "FT_IO_ERROR"), (3019, "FT_TIMEOUT"), (3032, "FT_OTHER_ERROR"),
    ],
)
def test_error_codes_the_library_returns_have_names(code, name):
    assert o.ErrorCode(code).name == name
    assert int(getattr(o, name)) == code


SETTINGS_CHANGES = [
    # statement, field, value read back
    ("s.thresh_capture_mv[0] = 800", "thresh_capture_mv", [800, 1, 2, 3, 4, 5]),
    ("s.vcc_gen_mv[2] = 1800", "vcc_gen_mv", [0, 1, 1800, 3, 4, 5]),
    ("s.io_pull[3] = o.PULL_UP", "io_pull", [o.PULL_DOWN] * 3 + [o.PULL_UP] + [o.PULL_DOWN] * 50),
    ("s.io_type[53] = o.IO_OD", "io_type", [o.IO_IN] * 53 + [o.IO_OD]),
    ("s.t_clk[-1:] = [7]", "t_clk", [0, 7]),
    ("s.vcc_gen_mv.sort(reverse=True)", "vcc_gen_mv", [5, 4, 3, 2, 1, 0]),
    ("s.oci_clk_out_freq[0][0] = 125_000_000", "oci_clk_out_freq", [[125_000_000, 2], [3, 4], [5, 6]]),
    ("s.oci_clk_out_enable[2][1] = True", "oci_clk_out_enable", [[False, False], [False, False], [False, True]]),
    # A group replaced whole, then changed through the list that holds it.
    ("g = s.oci_clk_out_freq; g[1] = (8, 9); g[1][0] = 10", "oci_clk_out_freq", [[1, 2], [10, 9], [5, 6]]),
]

SETTINGS_REFUSALS = [
    # statement, field, error, message
    ("s.io_pull[3] = 1", "io_pull", TypeError, "Pull"),
    ("s.vcc_gen_mv[0] = 70000", "vcc_gen_mv", ValueError, "out of range"),
    ("s.thresh_capture_mv.append(5)", "thresh_capture_mv", RuntimeError, "exactly 6 elements"),
    ("del s.t_clk[0]", "t_clk", RuntimeError, "exactly 2 elements"),
    # The record writes groups one by one: a refused last group must not
    # leave the ones before it changed.
    ("s.oci_clk_out_freq[0:3] = [[9, 9], [8, 8], [7]]", "oci_clk_out_freq", RuntimeError, "group must have 2"),
    ("s.oci_clk_out_freq[1].append(3)", "oci_clk_out_freq", RuntimeError, "group must have 2"),
]


def numbered_settings():
    s = o.Settings()
    s.thresh_capture_mv = s.vcc_gen_mv = list(range(6))
    s.oci_clk_out_freq = [[1, 2], [3, 4], [5, 6]]
    return s


@pytest.mark.parametrize("statement, field, expected", SETTINGS_CHANGES)
def test_changing_a_settings_list_in_place_writes_the_record(statement, field, expected):
    s = numbered_settings()
    exec(statement, {"s": s, "o": o})
    assert getattr(s, field) == expected


@pytest.mark.parametrize("statement, field, error, message", SETTINGS_REFUSALS)
def test_a_refused_change_of_a_settings_list_raises_and_changes_nothing(statement, field, error, message):
    s = numbered_settings()
    before = getattr(s, field)
    held = getattr(s, field)
    with pytest.raises(error, match=message):
        exec(statement.replace(f"s.{field}", "held"), {"s": s, "o": o, "held": held})
    assert getattr(s, field) == before
    assert held == before, "the list keeps what the record holds"


def test_listed_instruments_have_their_serial_and_usb_location(handle):
    handle.create_device_list()
    assert handle.get_devices_count() == 1
    assert handle.get_device_descriptor(0).serial_number == "7391601000001"
    # The bench's instrument on root port 1 of bus 1, its command link behind its hub's port 1.
    assert handle.get_device_location(0) == "1-1.1"
    with pytest.raises(o.Error) as past_the_list:
        handle.get_device_location(1)
    assert past_the_list.value.code == o.UNKNOWN_ERROR


def test_wait_capture_returns_once_the_capture_has_its_data(handle):
    handle.device_open_first()
    handle.launch_new_capture_simple_trigger(trigger(o.TRG_RISING, 0), trigger(o.TRG_NOTRIG, -1), settings())
    handle.wait_capture(timeout=30)
    assert handle.get_capture_done_flag() and handle.get_ready_flag()
    assert handle.get_available_samples()[0] >= 200_000 - 100
    handle.wait_capture()  # ended already: returns at once
    handle.device_close()


def test_wait_capture_raises_on_time_out_abort_and_nothing_to_wait_for(handle):
    handle.device_open_first()
    with pytest.raises(o.Error) as nothing:
        handle.wait_capture(timeout=1)
    assert nothing.value.code == o.NO_DATA
    # Channel 5 carries no signal: its rising edge never comes.
    handle.launch_new_capture_simple_trigger(trigger(o.TRG_RISING, 5), trigger(o.TRG_NOTRIG, -1), settings())
    with pytest.raises(o.Error, match="did not end within 0.3 s") as late:
        handle.wait_capture(timeout=0.3)
    assert isinstance(late.value, RuntimeError) and late.value.code == o.BUSY
    assert not handle.get_ready_flag(), "a time-out leaves the capture running"
    handle.request_abort()
    with pytest.raises(o.Error) as aborted:
        handle.wait_capture(timeout=30)
    assert aborted.value.args == ("Capture failed. Error code: 1008",)
    assert aborted.value.code == o.ABORTED and aborted.value.text.startswith("1008 ABORTED")
    handle.device_close()


# A child Python on a bench of its own, with a fault of the instrument.
FAILING_CAPTURE = """
    import _orvel_py as o
    from test_orvel_py import settings, trigger
    h = o.ORVEL(o.ORVEL_S)
    h.device_open_first()
    h.launch_new_capture_simple_trigger(trigger(o.TRG_RISING, 0), trigger(o.TRG_NOTRIG, -1), settings())
    try:
        h.wait_capture(timeout=60)
        print("returned")
    except o.Error as e:
        print("raised", int(e.code), e.text)
"""


@pytest.mark.parametrize("fault, code", [("unplug-waiting", o.NOT_RESPONDING), ("overflow", o.NO_DATA)])
def test_wait_capture_raises_when_the_instrument_fails_the_capture(fault, code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
    result = subprocess.run(
        [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", "7391601000004", "--signals", "0=clock:100",
         "--faults", fault, sys.executable, "-c", textwrap.dedent(FAILING_CAPTURE)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"raised {int(code)} "), result.stdout + result.stderr


# A child Python on a bench of two instruments on one time axis: the leader's
# trigger output reaches the follower 40 ns (10 samples) late.
CHAIN_CAPTURE = """
    import json
    import numpy as np
    import _orvel_py as o
    from test_orvel_py import trigger
    s = o.Settings()
    s.sampling_depth = 100_000
    s.post_trig_depth = 95_000
    s.s_clk = 250_000_000
    s.thresh_capture_mv = [1000] * 6
    s.vcc_gen_mv = [3300] * 6
    hs = []
    for serial, model in (("7391603000001", o.ORVEL_L), ("7391602000002", o.ORVEL_M)):
        h = o.ORVEL(model)
        h.create_device_list()
        for i in range(h.get_devices_count()):
            if h.get_device_descriptor(i).serial_number == serial:
                h.device_open(h.get_device_descriptor(i))
        hs.append(h)
    r = o.capture_chain(hs, ["7391603000001", "7391602000002"], s, trigger(o.TRG_RISING, 0), chain=True,
                        follower_timeout=1.0, delays_ns=[0, 40])
    out = {k: r[k] for k in ("complete", "error", "samples", "trigger", "axis", "offsets")}
    out["channels"] = [None if c is None else len(c) for c in r["channels"]]
    if r["channels"][1] is not None:
        (a, _), (b, _) = r["channels"][0][0], r["channels"][1][0]
        near = lambda x: x[(x > r["trigger"]) & (x < r["trigger"] + 20000)]
        out["distance"] = int(np.abs(near(a)[:10].astype(np.int64) - near(b)[:10].astype(np.int64)).max())
        out["sorted"] = bool(np.all(np.diff(b.astype(np.int64)) >= 0)) and int(b[0]) == 0
    print(json.dumps(out))
"""


@pytest.mark.parametrize("wired", [True, False])
def test_capture_chain_puts_the_follower_on_the_leaders_axis(wired):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
    wiring = "trigger=7391603000001>7391602000002@40" if wired else "ppm=7391603000001:1"
    result = subprocess.run(
        [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", "7391603000001,7391602000002", "--signals", "0=clock:1000",
         "--wire", wiring, sys.executable, "-c", textwrap.dedent(CHAIN_CAPTURE)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["axis"] == 0 and out["samples"] == 100_000
    if wired:
        assert out["complete"] and out["error"] is None, out
        assert out["channels"] == [54, 36]
        assert out["distance"] <= 1, out
        assert out["sorted"], out
    else:
        assert not out["complete"] and "7391602000002 did not trigger" in out["error"], out
        assert out["channels"] == [54, None] and out["offsets"] == [0, None]


def ticks_during(action):
    """How often a second Python thread ran while `action` ran. The threads
    take turns on the GIL only where one lets it go: an action that held it
    throughout lets no tick in."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        action()
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    return sum(start < tick < end for tick in ticks)


def test_a_second_thread_runs_while_an_open_blocks(handle):
    assert ticks_during(handle.device_open_first) > 0, "the open held the GIL"
    assert handle.get_device_open_flag()
    handle.device_close()
    assert wait_for(lambda: not handle.get_device_open_flag())


def run_capture(h, s=None):
    h.launch_new_capture_simple_trigger(trigger(o.TRG_RISING, 0), trigger(o.TRG_NOTRIG, -1), s or settings())
    assert not h.get_ready_flag(), "ready must be false from the launch until the capture has ended"
    assert wait_for(lambda: h.get_capture_done_flag() or h.get_last_error() != o.OK)
    assert h.get_last_error() == o.OK, h.get_last_error_text()
    assert wait_for(h.get_ready_flag)
    assert h.get_triggered_flag()


def test_capture_with_a_trigger_per_call_and_in_bulk(handle):
    handle.device_open_first()
    # 40 000 clock edges: the bulk read crosses many blocks and grows its arrays.
    run_capture(handle, settings(depth=2_000_000, post=1_000_000))
    position = handle.get_trigger_position()
    total, post = handle.get_available_samples()
    assert total >= 2_000_000 - 100 and post >= 1_000_000 - 100

    handle.trs_reset(0)
    t = handle.trs_get_next(0)  # the record at sample 0
    per_call = [(t.sample_index, t.value)]
    while handle.trs_is_not_last(0):
        t = handle.trs_get_next(0)
        per_call.append((t.sample_index, t.value))
    samples, levels = handle.get_transitions(0)
    assert samples.dtype == np.uint64 and levels.dtype == np.uint8
    assert list(zip(samples.tolist(), levels.tolist())) == per_call

    # The clock: every change half a period after the one before, levels
    # alternating, and a rising edge exactly at the trigger position.
    changes = samples[1:]
    assert len(changes) > 1000
    assert set(np.diff(changes).tolist()) == {CLOCK_PERIOD // 2}
    assert np.all(levels[1:-1] != levels[2:])
    at = np.searchsorted(samples, position)
    assert samples[at] == position and levels[at] == 1

    window, wl = handle.get_transitions(channel_index=0, start_sample=position, end_sample=position + 10 * CLOCK_PERIOD)
    assert window[0] == position and len(window) == 20

    # Windows: the level in force at the start, at the start, then the
    # transitions after it and before the end (all within the samples
    # held), with starts and ends on, just before and just after
    # transitions, and past what the channel holds.
    def at(k):
        return per_call[k][0]

    def expected(start, end):
        stop = total if end is None else min(end, total)
        if start >= stop:
            return []
        in_force = [t for t in per_call if t[0] <= start][-1]
        return [(start, in_force[1])] + [t for t in per_call if start < t[0] < stop]

    last = at(-1)
    assert last < total
    for start, end in [
        (1, None), (0, 1), (at(5000), None), (at(5000) + 1, at(30000)), (at(5000) - 1, at(30000) + 1),
        (at(12345), at(12346)), (at(12345) + 1, at(12346)), (last, None), (last + 1, None), (total - 1, None),
        (total, None), (total + 10, 2**64 - 1), (at(100), at(100)), (at(200), at(100)), (2**64 - 1, None),
    ]:
        got_samples, got_levels = handle.get_transitions(0, start, end)
        assert list(zip(got_samples.tolist(), got_levels.tolist())) == expected(start, end), (start, end)
    handle.device_close()


def test_a_steady_window_gives_its_level_and_a_channel_that_holds_nothing_raises(handle):
    with pytest.raises(o.Error) as before_any:
        handle.get_transitions(0)
    assert before_any.value.args == ("Failed to get transitions. Error code: 1013",)
    assert before_any.value.code == o.NO_DATA and "channel 0 holds no samples" in before_any.value.text
    handle.device_open_first()
    run_capture(handle)
    # Channel 5 carries no signal: steady over the whole capture.
    samples, levels = handle.get_transitions(5, 150_000, 151_000)
    assert samples.tolist() == [150_000] and levels.tolist() == [0]
    # A clock window without a change in it: its level, once.
    clock, clock_levels = handle.get_transitions(0)
    between = int(clock[10]) + 1, int(clock[11])
    samples, levels = handle.get_transitions(0, *between)
    assert samples.tolist() == [between[0]] and levels.tolist() == [clock_levels[10]]
    handle.device_close()


# A child Python on an instrument of three groups that vanishes while it
# streams: the groups that never saw the trigger hold nothing.
UNPLUGGED_CAPTURE = """
    import json
    import _orvel_py as o
    from test_orvel_py import settings, trigger
    h = o.ORVEL(o.ORVEL_L)
    h.device_open_first()
    h.launch_new_capture_simple_trigger(trigger(o.TRG_RISING, 0), trigger(o.TRG_NOTRIG, -1), settings(1_000_000, 500_000))
    out = {"holds": [], "nothing": []}
    try:
        h.wait_capture(timeout=60)
    except o.Error as e:
        out["failed"] = [int(e.code), e.code.name]
    for ch in range(54):
        try:
            samples, levels = h.get_transitions(ch)
            out["holds"].append(ch)
        except o.Error as e:
            assert e.code == o.NO_DATA, (ch, str(e))
            out["nothing"].append(ch)
    print(json.dumps(out))
"""


def test_channels_of_a_group_that_was_not_captured_raise_no_data():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
    result = subprocess.run(
        [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", "7391603000001", "--signals", "0=clock:100",
         "--faults", "unplug-streaming", sys.executable, "-c", textwrap.dedent(UNPLUGGED_CAPTURE)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert "failed" in out and out["failed"][1] != "???", out
    # Which groups streamed before the unplug varies from run to run; the
    # group whose bridge failed first holds nothing, and whole groups of 18
    # channels either hold their samples or nothing.
    assert out["nothing"], out
    assert {ch // 18 for ch in out["holds"]}.isdisjoint({ch // 18 for ch in out["nothing"]}), out


# A child Python that configured no logging: a failed call's log line must
# not reach its standard error ("last resort" output).
UNCONFIGURED_LOGGING = """
    import _orvel_py as o
    h = o.ORVEL(o.ORVEL_S)
    h.free_device_list()
    try:
        h.get_device_descriptor(0)
    except o.Error:
        pass
"""


def test_an_application_without_logging_configured_sees_no_library_lines():
    result = subprocess.run(
        [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", "7391601000004", sys.executable, "-c",
         textwrap.dedent(UNCONFIGURED_LOGGING)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "orvelapi_" not in result.stderr + result.stdout, result.stderr


def test_bulk_arrays_take_memory_for_the_transitions_not_the_samples(handle):
    handle.device_open_first()
    run_capture(handle, settings(depth=20_000_000, post=10_000_000))
    page = resource.getpagesize()
    tracemalloc.start()
    try:
        for channel in (0, 5):  # a clock, and a line that never changes
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            samples, levels = handle.get_transitions(channel)
            held, peak = tracemalloc.get_traced_memory()
            # The arrays hold their transitions to the page: no spare capacity.
            assert held - before < 9 * len(samples) + 2 * page + 2048, channel
            # Growing took a few times the result at most, never a share per sample.
            assert peak - before < 4 * 9 * len(samples) + (8 << 20), channel
            del samples, levels
            assert tracemalloc.get_traced_memory()[0] - before < 2048, "the arrays kept their memory"
    finally:
        tracemalloc.stop()
    handle.device_close()


def test_a_second_thread_runs_while_a_bulk_read_copies(handle):
    handle.device_open_first()
    run_capture(handle, settings(depth=20_000_000, post=10_000_000))
    # 400 000 transitions: long enough for the other thread to come in.
    assert any(ticks_during(lambda: handle.get_transitions(0)) > 0 for _ in range(10)), "the read held the GIL"
    handle.device_close()


def test_library_lines_reach_logging_not_standard_output(handle, orvel_log, capfd):
    handle.free_device_list()
    with pytest.raises(RuntimeError):
        handle.get_device_descriptor(0)
    assert wait_for(
        lambda: any(m.startswith("orvelapi_get_device_descriptor: 1999") for m in orvel_log.messages(logging.ERROR))
    )
    out, _ = capfd.readouterr()
    assert "orvelapi_get_device_descriptor" not in out


def test_a_log_handler_may_call_the_library_while_captures_run(handle, orvel_log):
    # The handler runs while the library's threads keep logging and the main
    # thread polls the library holding the GIL: neither side may wait for
    # the other.
    calls = []

    def on_record(record):
        calls.append(handle.get_ready_flag())
        handle.get_available_samples()

    orvel_log.on_record = on_record
    handle.device_open_first()
    for _ in range(3):
        run_capture(handle)
    assert wait_for(lambda: len([m for m in orvel_log.messages(logging.INFO) if "Capture done" in m]) == 3)
    assert calls
    handle.device_close()


def test_memory_limit_is_set_read_and_refused_during_a_capture(handle):
    by_default = o.get_memory_limit()
    assert by_default > 64 << 20
    assert o.ErrorCode.MEMORY_BUDGET_REACHED == 1017
    assert o.get_memory_use() > 0  # the handle's empty stores
    try:
        o.set_memory_limit(200 << 20)
        assert o.get_memory_limit() == 200 << 20
        handle.device_open_first()
        never = trigger(o.TRG_RISING, 2)  # channel 2 stays low: the capture waits
        handle.launch_new_capture_simple_trigger(never, trigger(o.TRG_NOTRIG, 0), settings())
        wait_for(handle.get_config_done_flag)
        with pytest.raises(o.Error) as busy:
            o.set_memory_limit(1 << 20)
        assert busy.value.code == o.BUSY
        assert "between captures" in busy.value.text
        assert o.get_memory_limit() == 200 << 20
        handle.request_abort()
        wait_for(handle.get_ready_flag)
    finally:
        o.set_memory_limit(0)
    assert o.get_memory_limit() == by_default
