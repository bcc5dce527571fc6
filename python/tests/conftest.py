"""Shared fixtures: the plug-ins as the reference, through the embedded host.

The reference is the build's larch_plugin_run (python/tests/plugin_run.cpp),
which calls a plug-in the way a numerical host does. Its path and the plug-in
folder come from LARCH_PLUGIN_RUNNER and LARCH_PLUGIN_DIR (run_tests.sh sets
them), else from the build folder beside this checkout's python/. Without them
the comparisons are skipped, unless LARCH_REQUIRE_REFERENCE=1 (CI), where
their absence is a failure.
"""
import os
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def _locate():
    runner = os.environ.get("LARCH_PLUGIN_RUNNER")
    plugins = os.environ.get("LARCH_PLUGIN_DIR")
    if not runner:
        candidate = ROOT / "build" / "python" / "larch_plugin_run"
        runner = str(candidate) if candidate.exists() else None
    if not plugins:
        candidate = ROOT / "build" / "plugins"
        plugins = str(candidate) if candidate.exists() else None
    return runner, plugins


class PluginReference:
    """Calls the plug-in of an image's dtype on numpy arrays."""

    CLASSES = {np.dtype(np.bool_): "logical", np.dtype(np.uint8): "uint8",
               np.dtype(np.uint16): "uint16"}
    NAMES = {"logical": "larch_bin", "uint8": "larch_u8", "uint16": "larch_u16"}

    def __init__(self, runner, plugins):
        self.runner = runner
        self.plugins = Path(plugins)

    def run(self, image, lam, offsets, weights):
        """(output in numpy axis order, console text) of the plug-in's call.

        image: bool, uint8 or uint16 of numpy shape (rows, cols[, slices]);
        lam: a number or a map of the image's shape; offsets (k, ndim) and
        weights (k,) in numpy axis order. Raises AssertionError when the
        plug-in raised an error or returned no output.
        """
        image = np.asarray(image)
        cls = self.CLASSES[image.dtype]
        is_map = np.ndim(lam) > 0
        name = self.NAMES[cls] + ("_map" if is_map else "")
        offsets = np.asarray(offsets, dtype=np.float64).reshape(-1, image.ndim)
        weights = np.broadcast_to(np.asarray(weights, dtype=np.float64), (offsets.shape[0],))
        # One column per arc: type 1, weight, the offsets along the first,
        # second (and third) extent, which are numpy's axes 0, 1 (and 2).
        description = np.column_stack([np.ones(len(weights)), weights, offsets]).T
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "image").write_bytes(
                np.asarray(image.view(np.uint8) if cls == "logical" else image).tobytes(order="F"))
            lam_array = np.asarray(lam, dtype=np.float64)
            (folder / "lambda").write_bytes(lam_array.tobytes(order="F"))
            (folder / "nbhd").write_bytes(description.tobytes(order="F"))
            dims = "x".join(str(n) for n in image.shape)
            lam_dims = "x".join(str(n) for n in lam_array.shape) if is_map else "1x1"
            completed = subprocess.run(
                [self.runner, str(self.plugins / f"{name}.so"), cls, dims, str(folder / "image"),
                 str(folder / "lambda"), lam_dims, str(description.shape[0]),
                 str(description.shape[1]), str(folder / "nbhd"), str(folder / "out")],
                capture_output=True, text=True)
            assert completed.returncode == 0, (completed.stdout, completed.stderr)
            raw = (folder / "out").read_bytes()
        pixel = np.uint8 if cls != "uint16" else np.uint16
        out = np.frombuffer(raw, dtype=pixel).reshape(image.shape, order="F")
        return (out.astype(np.bool_) if cls == "logical" else out), completed.stdout


@pytest.fixture(scope="session")
def plugins():
    runner, folder = _locate()
    if not runner or not folder:
        message = ("the plug-in reference is not built: set LARCH_PLUGIN_RUNNER and "
                   "LARCH_PLUGIN_DIR, or build the repository in build/")
        if os.environ.get("LARCH_REQUIRE_REFERENCE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    return PluginReference(runner, folder)


def mask_times(console):
    """The console with every timing figure replaced, for comparing two runs."""
    return re.sub(r"time = [0-9.]+", "time = T", console)


def energy(u, f, lam, offsets, weights):
    """The TV_L2 energy of u for f, in float64, numpy axis order."""
    u = np.asarray(u, dtype=np.float64)
    f = np.asarray(f, dtype=np.float64)
    total = float(np.sum(np.asarray(lam) * (u - f) ** 2))
    for d, w in zip(np.asarray(offsets), np.asarray(weights)):
        src = tuple(slice(max(0, -k), n - max(0, k)) for k, n in zip(d, u.shape))
        dst = tuple(slice(max(0, k), n - max(0, -k)) for k, n in zip(d, u.shape))
        total += float(w) * float(np.sum(np.maximum(u[src] - u[dst], 0)))
    return total


@pytest.fixture
def runs_without_the_lock():
    """A check that work(), run on another Python thread, lets this thread go
    on: with the interpreter lock held throughout, the loop here could not
    move until work() was over."""
    def check(work):
        started, finished = threading.Event(), threading.Event()

        def run():
            started.set()
            work()
            finished.set()

        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        time.sleep(0.01)
        spins = 0
        while not finished.is_set():
            spins += 1
            time.sleep(0)
        worker.join()
        assert spins > 100
    return check
