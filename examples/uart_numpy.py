"""Decodes the UART line of the virtual bench (channel 8, 8N1, 2170 samples
per bit) from a capture, with NumPy on the bulk transition arrays.

    PYTHONPATH=build/python build/tools/orvel-virtual /usr/bin/python3 examples/uart_numpy.py
"""

import numpy as np

import _orvel_py as orvel

CHANNEL, SAMPLES_PER_BIT = 8, 2170

dev = orvel.ORVEL(orvel.ORVEL_L)
dev.device_open_first()
s = orvel.Settings()
s.sampling_depth, s.post_trig_depth, s.s_clk = 2_000_000, 1_800_000, 250_000_000
s.timebase_src, s.ext_trig_out_polarity = orvel.TIMEBASE_INTERNAL, True
s.thresh_capture_mv, s.vcc_gen_mv = [1000] * 6, [3300] * 6
falling, none = orvel.TriggerDescription(), orvel.TriggerDescription()
falling.type, falling.channel, none.type = orvel.TRG_FALLING, CHANNEL, orvel.TRG_NOTRIG
dev.launch_new_capture_simple_trigger(falling, none, s)
try:
    dev.wait_capture(timeout=60)
except orvel.Error as e:
    raise SystemExit(f"{e}: {e.text}")

samples, levels = dev.get_transitions(CHANNEL)
samples = samples.astype(np.int64)


def level_at(t):
    """The line's level at sample(s) t."""
    return levels[np.searchsorted(samples, t, side="right") - 1]


# A message starts with a falling edge after a long idle (high) stretch.
falling_at = samples[1:][(levels[1:] == 0) & (np.diff(samples) > 15 * SAMPLES_PER_BIT)]
start = int(falling_at[0])
bit_centres = (np.arange(1, 9) + 0.5) * SAMPLES_PER_BIT
text = []
while start + 10 * SAMPLES_PER_BIT < samples[-1]:
    bits = level_at((start + bit_centres).astype(np.int64))
    text.append(chr(int(np.dot(bits, 1 << np.arange(8)))))
    after = samples[(samples > start + 9.5 * SAMPLES_PER_BIT) & (levels == 0)]
    if len(after) == 0 or after[0] - start > 15 * SAMPLES_PER_BIT:
        break  # the idle gap before the text repeats
    start = int(after[0])
print("UART:", "".join(text))
