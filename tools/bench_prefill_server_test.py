"""bench_prefill_server.py's own arithmetic: reading bench_decode's output, the paired ratios of a
round, and the cores the script keeps for itself (no server or benchmark runs)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_prefill_server import client_cores, paired_ratios, parse_bench_decode, spread  # noqa: E402

PEAK = "FMA peak (8-float vectors): 313 GFLOP/s (157 G multiply-adds/s)\n"
TAIL = ": 1247.7 ms, 410.4 tok/s; products 129 G multiply-adds/s: 0.93 of the FMA peak, 0.35 of the int8 peak; " \
       "median of 5 runs 1454.4 ms\n"


@pytest.mark.parametrize("head,length", [
    ("prefill 512 tokens", 512),
    ("prefill 512 tokens, the last token apart", 512),
    ("prefill 2048 tokens in chunks of 512", 2048),
    ("prefill 2048 tokens in chunks of 512, the last token apart", 2048),
])
def test_the_median_run_and_the_fma_peak_are_read(head, length):
    rate, peak = parse_bench_decode(PEAK + head + TAIL, length)
    # The median run, not the best one printed first.
    assert rate == pytest.approx(length / 1.4544)
    assert peak == 313


def test_output_without_a_peak_line_still_gives_the_rate():
    rate, peak = parse_bench_decode("prefill 512 tokens" + TAIL, 512)
    assert rate == pytest.approx(512 / 1.4544) and peak is None


@pytest.mark.parametrize("out", ["", PEAK, PEAK + "prefill 2048 tokens" + TAIL])
def test_output_without_the_asked_length_is_refused(out):
    with pytest.raises(RuntimeError):
        parse_bench_decode(out, 512)


def test_paired_ratios_pair_each_round_with_its_own_engine_run():
    server = [{"prefill_tok_s": 300.0}, {"prefill_tok_s": 200.0}, {"prefill_tok_s": 380.0}]
    engine = [{"prefill_tok_s": 400.0}, {"prefill_tok_s": 200.0}, {"prefill_tok_s": 400.0}]
    # A slow second round slows both sides; its pair says 1.0 where a ratio of medians would not.
    assert paired_ratios(server, engine) == pytest.approx([0.75, 1.0, 0.95])


def test_no_pairs_when_the_engine_ran_only_at_the_ends():
    server = [{"prefill_tok_s": 300.0}] * 5
    assert paired_ratios(server, [{"prefill_tok_s": 400.0}] * 2) == []


def test_spread_is_relative_to_the_median():
    assert spread([1.0, 1.2, 1.5]) == pytest.approx((1.0 / 1.2 - 1, 1.5 / 1.2 - 1))
    assert spread([]) is None


@pytest.mark.parametrize("measured,allowed,expected", [
    ([8, 9, 10], range(15), [0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14]),
    ([8, 9, 10], [8, 9, 10, 11], [11]),
    # Nothing is left: the script shares the measured cores rather than running nowhere.
    ([0, 1], [0, 1], [0, 1]),
])
def test_the_script_keeps_off_the_measured_cores(measured, allowed, expected):
    assert client_cores(measured, set(allowed)) == expected
