"""SIGINT during a long call: KeyboardInterrupt comes while the call runs, not
after it, and the process goes on and solves again. In a child process, so
that the signal reaches nothing of pytest's."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import larch_tvl2 as larch

    call, threads = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    options = {}
    # Each call lasts well beyond the 0.2 s before the signal, even on many
    # threads of a quiet machine.
    if call == "solve":
        image, lam = rng.integers(0, 65536, (1000, 1000)).astype(np.uint16), 1e-4
    elif call == "auto":  # the automatic Lambda: a noise estimate and several solves
        image, lam = rng.integers(0, 256, (500, 500)).astype(np.uint8), "auto"
    else:  # channels on threads of their own, which see no signal
        image, lam = rng.integers(0, 65536, (800, 800, 3)).astype(np.uint16), 1e-4
        options = {"channel_axis": -1}
    print("ready", flush=True)
    try:
        larch.denoise(image, lam, threads=threads, **options)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # The whole call again: it runs to its end, and how long it takes is the
    # time the interrupted one would have taken.
    start = time.monotonic()
    out = larch.denoise(image, lam, threads=threads, **options)
    print("again", time.monotonic() - start, out.shape == image.shape, flush=True)
""")


@pytest.mark.parametrize("call,threads", [("solve", 1), ("solve", 3), ("auto", 1), ("auto", 3),
                                          ("channels", 3)])
def test_sigint_raises_keyboard_interrupt_during_the_call(call, threads):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().split()
        again = child.stdout.readline().split()
        child.wait(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, child.stderr.read()
    assert outcome[0] == "interrupted", outcome
    assert again[0] == "again" and again[2] == "True", again
    # Raised well before the call would have ended on its own.
    assert float(outcome[1]) - sent < float(again[1]) / 2
