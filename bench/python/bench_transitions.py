"""Transitions per second out of the Python module: one call per transition
(trs_get_next) against the bulk path into NumPy (get_transitions).

    PYTHONPATH=build/python build/tools/orvel-virtual --bench 7391601000001 \
        --signals "0=random:7,2,6" /usr/bin/python3 bench/python/bench_transitions.py
"""
import time

import _orvel_py as orvel

dev = orvel.ORVEL(orvel.ORVEL_S)
dev.device_open_first()
s = orvel.Settings()
s.sampling_depth, s.post_trig_depth, s.s_clk = 20_000_000, 18_000_000, 100_000_000
s.timebase_src, s.ext_trig_out_polarity = orvel.TIMEBASE_INTERNAL, True
none = orvel.TriggerDescription()
none.type = orvel.TRG_NOTRIG
dev.launch_new_capture_simple_trigger(none, none, s)
while not (dev.get_capture_done_flag() and dev.get_ready_flag()) and dev.get_last_error() == orvel.OK:
    time.sleep(0.05)

start = time.perf_counter()
samples, levels = dev.get_transitions(0)
bulk = time.perf_counter() - start
print(f"bulk into NumPy: {len(samples)} transitions in {bulk:.3f} s = {len(samples) / bulk / 1e6:.1f} M/s")

dev.trs_reset(0)
count, start = 0, time.perf_counter()
while dev.trs_is_not_last(0) and count < 1_000_000:
    dev.trs_get_next(0)
    count += 1
per_call = time.perf_counter() - start
print(f"one call each:   {count} transitions in {per_call:.3f} s = {count / per_call / 1e6:.2f} M/s")
