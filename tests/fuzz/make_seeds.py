#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Each seed is a small well-formed input in the target's input layout (see the
comment at the top of each fuzz_<target>.cpp), plus a few edge cases. The
formats are written here from their descriptions, independently of the
library's encoders. Run it again after changing a target's input layout;
the output is deterministic.

    tests/fuzz/make_seeds.py [output directory, default: corpus/ beside it]
"""
import os
import shutil
import struct
import sys


def crc16(data):
    """CRC-16/CCITT-FALSE of the command link's frames."""
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(ep, payload, ack=0, width=2, transform=False):
    block = bytes([ep]) + bytes(payload) + bytes([ack])
    block += struct.pack('>H', crc16(block))
    if transform:  # the interpreter target's block transform
        block = bytes([0xA5]) + bytes(b ^ 0x3C for b in block)
    length = bytes([len(block)]) if width == 1 else struct.pack('>H', len(block))
    return b'\x55\xAA' + length + block


# ---- interpreter -------------------------------------------------------------

def interpreter_seeds():
    raw = lambda kind, seed, stream: bytes([kind | (seed << 3)]) + stream
    def trip(kind, seed, msgs):
        out = bytes([kind | 4 | (seed << 3)])
        for ep, ack, p in msgs:
            # The target reads the payload length as 4 x byte + (endpoint mod 4).
            blocks = (len(p) - (ep & 3) + 3) // 4
            p = p + bytes(4 * blocks + (ep & 3) - len(p))
            out += bytes([ep, ack, blocks]) + p
        return out

    status = bytes([1, 2, 5, 0x34, 0x12, 0, 1, 0, 1]) + bytes([1, 0, 0, 1, 0, 0, 0, 0x23, 0, 0]) + bytes(
        [1, 0, 0, 0, 0, 0, 0]) * 2
    return {
        'link_status_report': raw(0, 5, frame(7, status)),
        'link_file_answer_then_echo': raw(0, 9, frame(2, [6, 1]) + frame(8, [0xAA, 0xBB, 0xCC, 0xDD])),
        'link_ready_bits_with_ack': raw(0, 1, frame(71, [0b101], ack=3)),
        'link_noise_before_marker': raw(0, 2, b'\x00\x55\x55\xAA' + frame(5, [])[2:]),
        'link_bad_crc_then_good': raw(0, 3, frame(1, [1, 2, 3])[:-1] + b'\x00' + frame(1, [4])),
        'link_unknown_endpoint_then_good': raw(0, 4, frame(9, [1]) + frame(10, [1]) + frame(7, [1])),
        'link_zero_length': raw(0, 6, b'\x55\xAA\x00\x00' + frame(8, [1])),
        'link_short_length': raw(0, 7, b'\x55\xAA\x00\x02\x07\x00\x12\x34' + frame(2, [3, 0])),
        'width1_frames': raw(1, 8, frame(2, [4, 1, 2, 3, 4], width=1) + frame(7, [2], width=1)),
        'transform_frames': raw(2, 10, frame(7, [1, 2], transform=True) + frame(8, [], transform=True)),
        'transform_refused_block': raw(2, 11, b'\x55\xAA\x00\x05\x00\x01\x02\x03\x04' + frame(1, [], transform=True)),
        'trip_link': trip(0, 12, [(7, 0, bytes(range(8))), (2, 1, bytes([3, 1, 0, 0])), (9, 0, b''), (71, 2, bytes(4))]),
        'trip_width1_too_long': trip(1, 13, [(1, 0, bytes(252)), (5, 0, bytes(248)), (8, 0, bytes(4))]),
        'trip_transform': trip(2, 14, [(8, 0, bytes([0xAA, 0xBB, 0xCC, 0xDD])), (1, 7, bytes(40))]),
    }


# ---- status reports and ready reports ------------------------------------------

def status_entry(version, fpga=0x23, blocks=2, flags=1):
    e = bytes([version, flags, 0, 1])
    if version >= 2:
        e += bytes([1])
    e += bytes([0, 1, flags, fpga, blocks, 7])
    e += bytes([1, 1, 0, 9, 1, 0, 1]) * 2
    if version >= 3:
        e += bytes([1, 1])
    return e


def status_report(entries, version=1, groups=None):
    n = len(entries) if groups is None else groups
    return bytes([version, 2, 5]) + struct.pack('<H', 0x1234) + bytes([3, 1, 0, n]) + b''.join(entries)


def packets(items):
    return b''.join(bytes([kind, len(p)]) + p for kind, p in items)


def status_seeds():
    return {
        'one_group_v1': bytes([1]) + packets([(0, status_report([status_entry(1)]))]),
        'three_groups_mixed_versions': bytes([3]) + packets(
            [(0, status_report([status_entry(3), status_entry(1), status_entry(2)]))]),
        'older_entry_keeps_fields': bytes([2]) + packets([
            (0, status_report([status_entry(3), status_entry(3)])),
            (0, status_report([status_entry(1, fpga=0x11), status_entry(2, blocks=9)]))]),
        'ready_bits_between_reports': bytes([3]) + packets([
            (0, status_report([status_entry(2)] * 3)), (1, bytes([0b101])), (1, b''),
            (0, status_report([status_entry(1)] * 2))]),
        'no_groups_device': bytes([0]) + packets([(0, status_report([status_entry(1)] * 3)), (1, bytes([7]))]),
        'refused_report_version': bytes([1]) + packets([(0, status_report([status_entry(1)], version=2))]),
        'refused_too_many_groups': bytes([1]) + packets([(0, status_report([status_entry(1)] * 2))]),
        'refused_short_entry': bytes([2]) + packets([(0, status_report([status_entry(3)[:-1]]))]),
        'refused_engine_version': bytes([1]) + packets(
            [(0, status_report([status_entry(1)[:10] + bytes([2]) + status_entry(1)[11:]]))]),
    }


# ---- sample stream -------------------------------------------------------------

def samples_packet(values):
    bits = 0
    for k, v in enumerate(values):
        bits |= (v & 0x3FFFF) << (18 * k)
    return bits.to_bytes(16, 'little')


def idle_packet(count):
    return count.to_bytes(3, 'little') + bytes(12) + bytes([0x40])


def mask_packet(mask):
    return bytes([mask]) + bytes(14) + bytes([0x80])


def marker_packet(bits):
    return bytes([bits]) + bytes(14) + bytes([0xC0])


def stream_seeds():
    ramp = samples_packet([1, 1, 2, 3, 3, 0x3FFFF, 0])
    flat = samples_packet([5] * 7)
    return {
        'leading_idle_then_samples': bytes([3]) + idle_packet(9) + ramp + flat,
        'two_idle_packets': bytes([7]) + flat + idle_packet(2) + idle_packet(3) + ramp,
        'trigger_mask_0x04': bytes([11]) + ramp + mask_packet(0x04) + ramp + flat + mask_packet(0x01) + ramp,
        'trigger_mask_0xff_never': bytes([2]) + mask_packet(0xFF) + ramp + mask_packet(0x80) + ramp,
        'marker_0x40_carries_on': bytes([5]) + marker_packet(0x40) + ramp + ramp + marker_packet(0x05) + flat,
        'long_idle_runs': bytes([13]) + flat + idle_packet(0xFFFFFF) * 3 + flat + idle_packet(0),
        'partial_last_packet': bytes([17]) + ramp + flat[:9],
    }


# ---- trigger descriptions -------------------------------------------------------

def step(conditions=None, period=0.0, delay=0.0, no_period=1, flag_a=1, flag_c=0, all_dc=0, flag_e=0, flag_f=0):
    c = bytearray(128)
    for ch, e in (conditions or {}).items():
        c[ch] = e
    return (bytes([2]) + bytes(c) + struct.pack('<dd', period, delay) +
            bytes([no_period, flag_a, flag_c, all_dc, flag_e, flag_f]))


def description(steps, mode=99, version=2):
    return bytes([version, 2]) + struct.pack('<Q', len(steps)) + b''.join(steps) + bytes([mode])


def trigger_seeds():
    HIGH, LOW, CHANGE, RISE, FALL, SLOW, SHIGH = 1, 2, 3, 4, 5, 6, 7
    return {
        'empty_list': bytes([0]) + description([]),
        'levels_and_edge': bytes([1]) + description([step({0: HIGH, 1: LOW}), step({2: RISE}, 1e-3, no_period=0)]),
        'channel_20_high_group_1': bytes([1]) + description([step({20: HIGH})]),
        'falling_and_change': bytes([2]) + description([step({40: FALL}), step({3: CHANGE}, 2e-6, 1e-6, 0, flag_c=1),
                                                      step({5: LOW})]),
        'mode_3_single_event': bytes([0]) + description([step({4: SLOW}, 1e-6, no_period=0)], mode=3),
        'mode_4_single_high': bytes([2]) + description([step({30: SHIGH})], mode=4),
        'mode_5_as_is': bytes([0]) + description([step({0: RISE}), step({1: HIGH})], mode=5),
        'mode_0_fixed_clock': bytes([0]) + description([step({0: HIGH})], mode=0),
        'two_events_in_a_step': bytes([0]) + description([step({0: RISE, 1: FALL})]),
        'period_too_long': bytes([0]) + description([step({0: HIGH}, 100.0, no_period=0)]),
        'two_descriptions': bytes([1]) + description([step({0: HIGH})]) + description([step({1: LOW})], mode=5),
        'wrong_version': bytes([0]) + description([step({0: HIGH})], version=1),
        'unknown_mode': bytes([0]) + description([], mode=6),
    }


# ---- file answers ----------------------------------------------------------------

def file_seeds():
    a = lambda *answers: b''.join(bytes([len(x)]) + bytes(x) for x in answers)
    return {
        'status_answers': a([3, 1], [6, 1], [7, 2], [7, 1], [8, 1], [5, 0]),
        'crc_answer': a([4] + list(struct.pack('<I', 0xCBF43926))),
        'malformed': a([], [9, 1], [3], [3, 1, 1], [4, 1, 2, 3], [4, 1, 2, 3, 4, 5], [0, 0]),
        'any_status_byte': a([6, 0xFF], [3, 0]),
    }


# ---- output engine ------------------------------------------------------------------

def word(kind=0, loop_level=3, long_ticks=0, ticks=0, loop_count=0, high=()):
    levels = 0
    for ch in high:
        levels |= 1 << ch
    return (bytes([kind, loop_level, long_ticks]) + struct.pack('<II', ticks, loop_count) +
            (levels & ((1 << 96) - 1)).to_bytes(12, 'little') + bytes([0]))


def oci_seeds():
    head = lambda groups, reports: bytes([groups | (len(reports) << 2)]) + bytes(reports)
    return {
        'pattern_group_1': head(2, [0b11, 0b01]) + word(ticks=5, high=[19]),
        'nested_loops': head(3, [0b101, 0b111]) + word(ticks=1, loop_level=0) + word(ticks=0x3FF, long_ticks=1,
                                                                                    high=[0, 17, 36, 71]) +
        word(ticks=2, loop_level=0) + word(kind=1, loop_count=0x1ABCDEF0) + word(kind=1, loop_count=3) +
        word(ticks=3, loop_level=1) + word(kind=1, loop_count=1) + word(kind=2) + word(kind=3),
        'fourth_nesting_level': head(1, [1]) + word(ticks=1, loop_level=0) * 4,
        'unknown_kind': head(0, []) + word(kind=4),
        'loop_end_first': head(1, [0]) + word(kind=1, loop_count=2) + word(ticks=1, loop_level=2),
    }


# ---- capture settings ------------------------------------------------------------------

def settings(depth=20000000, post=18000000, s_clk=250000000, t_clk=(1000000, 2000000), thresh=None, vcc=None,
             io_type=None, io_pull=None, state_mode=0, state_src=0, timebase=3, ext_50r=0, ext_mv=1000,
             polarity=1, trig_order=0, clk_enable=(0,) * 6, clk_freq=(0,) * 6):
    thresh = thresh or [1650, 1200, 3300, 800, 1650, 1650]
    vcc = vcc or [3300, 1800, 2500, 3300, 3300, 3300]
    io_type = io_type or [c % 3 for c in range(54)]
    io_pull = io_pull or [c % 2 for c in range(54)]
    s = struct.pack('<QQI2I', depth, post, s_clk, *t_clk)
    s += struct.pack('<6H6H', *thresh, *vcc)
    s += struct.pack('<54I54I', *io_type, *io_pull)
    s += struct.pack('<III', state_mode, state_src, timebase)
    s += struct.pack('<BxHBB', ext_50r, ext_mv, polarity, trig_order)
    s += bytes(clk_enable) + struct.pack('<6Q', *clk_freq)
    assert len(s) == 556
    return s


def trigger(type_, channel):
    return struct.pack('<ib3x', type_, channel)


def settings_seeds():
    simple, complex_ = 4, 0
    s_, m_, l_ = 0, 1, 2
    clocks = settings(clk_enable=(1, 0, 1, 1, 0, 1), clk_freq=(1000000, 0, 25000000, 10, 0, 125000000))
    return {
        'simple_rising_5_no_b': bytes([m_ | simple]) + settings() + trigger(1, 5) + trigger(99, -1),
        'simple_falling_and_change_any': bytes([l_ | simple]) + clocks + trigger(0, 0) + trigger(3, -1),
        'simple_ext_rising': bytes([s_ | simple]) + settings(polarity=1) + trigger(31, 0) + trigger(99, 0),
        'simple_ext_falling': bytes([m_ | simple]) + settings(polarity=0, ext_50r=1) + trigger(15, 0) + trigger(99, 0),
        'complex_external_clock': bytes([l_ | complex_]) + settings(timebase=2, state_mode=3, state_src=1,
                                                                    trig_order=2) + bytes(16),
        'post_equals_depth': bytes([s_ | complex_]) + settings(depth=1000, post=1000) + bytes(16),
        'refused_ext_polarity': bytes([m_ | simple]) + settings(polarity=0) + trigger(31, 0) + trigger(99, 0),
        'refused_ext_with_b': bytes([m_ | simple]) + settings() + trigger(31, 0) + trigger(1, 1),
        'refused_channel_20': bytes([l_ | simple]) + settings() + trigger(1, 20) + trigger(99, 0),
        'refused_type_7': bytes([s_ | simple]) + settings() + trigger(7, 0) + trigger(99, 0),
        'refused_post_above_depth': bytes([m_ | complex_]) + settings(depth=10, post=11) + bytes(16),
        'refused_timebase_1': bytes([m_ | complex_]) + settings(timebase=1) + bytes(16),
        'refused_io_type_3': bytes([s_ | complex_]) + settings(io_type=[0] * 53 + [3]) + bytes(16),
        'refused_depth_2_62': bytes([s_ | complex_]) + settings(depth=1 << 62, post=0) + bytes(16),
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    targets = {
        'capture_settings': settings_seeds(),
        'file_answer': file_seeds(),
        'interpreter': interpreter_seeds(),
        'oci': oci_seeds(),
        'status_report': status_seeds(),
        'stream_parser': stream_seeds(),
        'trigger_description': trigger_seeds(),
    }
    for target, seeds in targets.items():
        d = os.path.join(out, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in seeds.items():
            with open(os.path.join(d, name), 'wb') as f:
                f.write(data)
        print(f'{target}: {len(seeds)} seeds')


if __name__ == '__main__':
    main()
