"""A capture from Python: run with build/tools/orvel-virtual /usr/bin/python3 examples/capture.py"""

import _orvel_py as orvel

dev = orvel.ORVEL(orvel.ORVEL_L)
dev.device_open_first()
s = orvel.Settings()
s.sampling_depth, s.post_trig_depth, s.s_clk, s.timebase_src = 2_000_000, 1_800_000, 100_000_000, orvel.TIMEBASE_INTERNAL
s.thresh_capture_mv, s.vcc_gen_mv, s.ext_trig_out_polarity = [1000] * 6, [3300] * 6, True
rising, none = orvel.TriggerDescription(), orvel.TriggerDescription()
rising.type, rising.channel, none.type = orvel.TRG_RISING, 0, orvel.TRG_NOTRIG
dev.launch_new_capture_simple_trigger(rising, none, s)
dev.wait_capture(timeout=60)  # raises orvel.Error (with .code and .text) when the capture fails
print("trigger at", dev.get_trigger_position(), [dev.get_transitions(ch)[0][:5].tolist() for ch in range(4)])
