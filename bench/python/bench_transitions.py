"""Transitions per second out of the Python module: one call per transition
(trs_get_next) against the bulk path into NumPy (get_transitions), and the
memory the bulk path takes for a channel with few transitions.

    PYTHONPATH=build/python build/tools/orvel-virtual --bench 7391601000001 \
        --signals "0=random:7,2,6" /usr/bin/python3 bench/python/bench_transitions.py

Like the C benchmark (bench/api, BM_TrsGetBlock), the bulk rate is taken
after one read of the channel (shown apart), by the calling thread's CPU
time: the median of five reads, with the wall-clock rate beside it. NumPy is
imported first, as by any user of the arrays (else the first array made
imports it, inside the first read).
"""
import resource
import statistics
import time
import tracemalloc

import numpy  # noqa: F401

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


def timed_read(channel):
    """Transitions read, and M transitions/s by thread CPU time and by wall clock."""
    cpu, wall = time.thread_time(), time.perf_counter()
    samples, _ = dev.get_transitions(channel)
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    return len(samples), len(samples) / cpu / 1e6, len(samples) / wall / 1e6


count, cpu, wall = timed_read(0)
print(f"bulk into NumPy, first read: {count} transitions, {cpu:.1f} M/s CPU, {wall:.1f} M/s wall")
reads = [timed_read(0) for _ in range(5)]
cpu, wall = (statistics.median(r[i] for r in reads) for i in (1, 2))
print(f"bulk into NumPy: {count} transitions, median {cpu:.1f} M/s CPU, {wall:.1f} M/s wall "
      f"(CPU: {', '.join(f'{r[1]:.1f}' for r in reads)})")

dev.trs_reset(0)
count, start = 0, time.perf_counter()
while dev.trs_is_not_last(0) and count < 1_000_000:
    dev.trs_get_next(0)
    count += 1
per_call = time.perf_counter() - start
print(f"one call each:   {count} transitions in {per_call:.3f} s = {count / per_call / 1e6:.2f} M/s")

# Channel 1 carries no signal: one transition in 20 M samples. tracemalloc
# sees the arrays' memory, and its peak what the read took on the way.
total, _ = dev.get_available_samples()
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
samples, levels = dev.get_transitions(1)
held, peak = tracemalloc.get_traced_memory()
tracemalloc.stop()
print(f"sparse channel:  {len(samples)} transitions in {total} samples: arrays {samples.nbytes + levels.nbytes} B, "
      f"held {held - before} B, peak during the read {peak - before} B, "
      f"process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MiB")
