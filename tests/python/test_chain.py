"""capture_chain across two instruments on one virtual bench.

Each test runs a child Python through tools/orvel-virtual on a bench of its
own: a 54-channel leader and a 36-channel follower whose trigger input the
leader's trigger output reaches 40 ns (10 samples) late. The child prints the
result as JSON; the parent checks it.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

LEADER, FOLLOWER = "7391603000001", "7391602000002"

# Opens both instruments into the list `hs` (no other reference to them is
# kept) and defines `run(depth)` and `report(r)`.
PRELUDE = """
    import gc, json, os, signal, sys, threading, time
    import _orvel_py as o

    def settings(depth):
        s = o.Settings()
        s.sampling_depth = depth
        s.post_trig_depth = depth - min(depth // 20, 10_000)
        s.s_clk = 250_000_000
        s.thresh_capture_mv = [1000] * 6
        s.vcc_gen_mv = [3300] * 6
        return s

    def opened(serial, model):
        h = o.ORVEL(model)
        h.create_device_list()
        for i in range(h.get_devices_count()):
            if h.get_device_descriptor(i).serial_number == serial:
                h.device_open(h.get_device_descriptor(i))
        return h

    hs = [opened("7391603000001", o.ORVEL_L), opened("7391602000002", o.ORVEL_M)]
    trigger = o.TriggerDescription()
    trigger.type = o.TRG_RISING
    trigger.channel = 0

    def run(depth):
        return o.capture_chain(hs, ["7391603000001", "7391602000002"], settings(depth), trigger, chain=True,
                               follower_timeout=5.0, delays_ns=[0, 40])

    def both_streaming():
        # Polls through the list only: the thread holds no reference of its own.
        while not all(hs[k].get_triggered_flag() and hs[k].get_available_samples()[1] > 0 for k in (0, 1)):
            time.sleep(0.01)

    def report(r):
        out = {k: r[k] for k in ("complete", "interrupted", "error", "samples", "axis")}
        out["instruments"] = [dict(m, error_code=None if m["error_code"] is None else int(m["error_code"]))
                              for m in r["instruments"]]
        # Per instrument: the last sample of channel 0 on the axis, or None.
        out["last"] = [None if c is None or c[0] is None else int(c[0][0][-1]) if len(c[0][0]) else None
                       for c in r["channels"]]
        print(json.dumps(out))
"""


def run_child(script, faults=None, wire=True):
    env = dict(os.environ)
    command = [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", f"{LEADER},{FOLLOWER}",
               "--signals", "0=clock:1000"]
    if wire:
        command += ["--wire", f"trigger={LEADER}>{FOLLOWER}@40"]
    if faults:
        command += ["--faults", faults]
    command += [sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(script)]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_another_thread_dropping_the_instruments_during_the_capture_changes_nothing():
    # Once both instruments stream, a second thread empties the list and
    # collects: the capture's own references keep the handles alive, and it
    # completes with every sample.
    out = run_child("""
        def drop():
            both_streaming()
            hs.clear()
            gc.collect()
        dropper = threading.Thread(target=drop)
        dropper.start()
        r = run(1_000_000_000)
        dropper.join()
        assert not hs
        report(r)
    """)
    assert out["complete"] and out["error"] is None, out
    assert [m["status"] for m in out["instruments"]] == ["complete", "complete"], out
    assert [m["samples"] for m in out["instruments"]] == [1_000_000_000] * 2, out


def test_ctrl_c_stops_the_instruments_and_returns_what_they_hold():
    # A capture far longer than the test: Ctrl-C once both stream.
    out = run_child("""
        threading.Thread(target=lambda: (both_streaming(), os.kill(os.getpid(), signal.SIGINT))).start()
        r = run(1_000_000_000_000)
        report(r)
    """)
    assert out["interrupted"] and not out["complete"], out
    assert out["axis"] == 0 and out["samples"] == out["instruments"][0]["samples"] > 0, out
    for m, last in zip(out["instruments"], out["last"]):
        assert m["status"] == "interrupted" and m["error_code"] is not None, out
        assert m["samples"] > 0 and m["span"] is not None and m["span"][0] < m["span"][1] <= out["samples"], out
        assert last is not None and last < m["span"][1], out


# (faults, each instrument's status, the code of the failed one)
FAULT_TABLE = [
    (None, ["complete", "complete"]),
    (f"{FOLLOWER}:overflow", ["complete", "failed"]),
    (f"{LEADER}:overflow", ["failed", "complete"]),
    (f"{FOLLOWER}:unplug-streaming", ["complete", "failed"]),
]


@pytest.mark.parametrize("faults, statuses", FAULT_TABLE)
def test_the_result_says_per_instrument_what_happened(faults, statuses):
    out = run_child("report(run(20_000_000))", faults=faults)
    members = out["instruments"]
    assert [m["serial"] for m in members] == [LEADER, FOLLOWER]
    assert [m["status"] for m in members] == statuses, out
    assert out["complete"] == (statuses == ["complete", "complete"]), out
    assert out["samples"] == 20_000_000, out
    for k, m in enumerate(members):
        if m["status"] == "complete":
            # Whole, placed, its channels on the axis from its first sample on.
            assert m["samples"] == 20_000_000 and m["error"] is None and m["error_code"] is None, out
            assert m["span"] == [max(m["offset"], 0), out["samples"]], out
            assert m["trigger"] is not None and out["last"][k] is not None, out
        else:
            # Its own failure, named in the error; its arrays end inside what
            # it holds (how much depends on when the fault struck).
            assert m["error_code"] is not None and m["error"], out
            assert m["serial"] in out["error"] and m["error"] in out["error"], out
            assert m["samples"] <= 20_000_000, out
            if m["samples"]:
                assert m["span"] is not None and m["span"][1] - m["span"][0] <= m["samples"], out
                # (channel 0's group may hold nothing when the unplug struck it first)
                assert out["last"][k] is None or out["last"][k] < m["span"][1], out
            else:
                assert m["span"] is None and m["offset"] is None and out["last"][k] is None, out


def test_a_follower_that_never_triggers_is_named_and_the_leader_kept():
    out = run_child("report(run(2_000_000))", wire=False)
    leader, follower = out["instruments"]
    assert leader["status"] == "complete" and leader["samples"] == 2_000_000, out
    assert follower["status"] == "not triggered" and follower["samples"] == 0 and follower["span"] is None, out
    assert f"instrument {FOLLOWER} did not trigger" in out["error"], out


@pytest.mark.parametrize("delay, words", [
    (1e300, "1000"),          # beyond the longest chain delay
    (-1e12, "1000"),
    (float("nan"), "delays_ns[1]"),
    (-10.0, "below -1 sample"),  # -2.5 samples at 250 MHz
])
def test_delays_that_cannot_be_right_are_refused_before_any_launch(delay, words):
    out = run_child(f"""
        try:
            o.capture_chain(hs, ["7391603000001", "7391602000002"], settings(100_000), trigger, chain=True,
                            delays_ns=[0, float("{delay}")])
            print(json.dumps({{"raised": None}}))
        except ValueError as e:
            print(str(e), file=sys.stderr)
            print(json.dumps({{"raised": str(e), "ready": [h.get_ready_flag() for h in hs]}}))
    """)
    assert out["raised"] is not None, out
    assert words in out["raised"] and FOLLOWER in out["raised"], out
    assert out["ready"] == [True, True], out


def test_an_instrument_given_twice_is_refused():
    out = run_child("""
        raised = []
        for instruments, serials in (([hs[0], hs[0]], ["7391603000001", "7391602000002"]),
                                     (hs, ["7391603000001", "7391603000001"])):
            try:
                o.capture_chain(instruments, serials, settings(100_000), trigger, chain=True, delays_ns=[0, 40])
                raised.append(None)
            except ValueError as e:
                raised.append(str(e))
        print(json.dumps({"raised": raised}))
    """)
    assert "instrument 1 is instrument 0 again" in out["raised"][0], out
    assert "7391603000001 is given twice" in out["raised"][1], out


def test_a_wired_trigger_that_repeats_is_aligned_or_refused_never_shifted():
    # A trigger edge every 1 ms on the shared external input and a bench-time
    # counter (a count every 64 samples) on channels 10-29 of both.
    command = [os.environ["ORVEL_VIRTUAL_WRAPPER"], "--bench", f"{LEADER},{FOLLOWER}",
               "--wire", f"ppm={LEADER}:0", "--signals", "10-29=counter:64;ext=clock:250000",
               sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent("""
        import numpy as np
        trigger.type = o.TRG_EXT_RISING
        r = o.capture_chain(hs, ["7391603000001", "7391602000002"], settings(1_000_000), trigger)
        def count(columns, at):
            value = 0
            for bit, (samples, levels) in enumerate(columns[10:30]):
                value |= int(levels[np.searchsorted(samples, at, side="right") - 1]) << bit
            return value
        out = {k: r[k] for k in ("complete", "error", "offsets")}
        out["placed"] = [c is not None for c in r["channels"]]
        out["notes"] = [m["error"] for m in r["instruments"]]
        if all(out["placed"]):
            at = r["trigger"] + 1000
            out["counts"] = [count(c, at) for c in r["channels"]]
        print(json.dumps(out))
    """)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])
    if out["error"] is None:
        assert out["complete"] and all(out["placed"]), out
        assert abs(out["counts"][0] - out["counts"][1]) <= 1, out
    else:
        assert out["error"].startswith("refused: ") and not out["complete"], out
        assert out["placed"] == [False, False] and out["offsets"] == [None, None], out
        assert all("not placed" in note for note in out["notes"]), out
