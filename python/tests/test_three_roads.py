"""A colour photograph through the three roads: larch_tvl2.denoise with
channel_axis=-1, the command-line tool on the same pixels as a PNG file, and
larch_denoise in GNU Octave on that file. Each solves every channel on its
own with its own automatic Lambda, the channels side by side; the three
outputs are the same image.

The tool is build/tools/larch (or LARCH_TOOL); the toolbox is
LARCH_OCTAVE_TOOLBOX, the build's toolbox folder, which the CTest test sets
when Octave's toolbox is built. Without either the test is skipped."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import larch_tvl2 as larch

ROOT = Path(__file__).resolve().parents[2]
Image = pytest.importorskip("PIL.Image")


def test_a_colour_photograph_is_the_same_on_the_three_roads(tmp_path):
    tool = os.environ.get("LARCH_TOOL") or str(ROOT / "build" / "tools" / "larch")
    toolbox = os.environ.get("LARCH_OCTAVE_TOOLBOX")
    octave = shutil.which("octave-cli")
    if not (Path(tool).exists() and toolbox and octave):
        pytest.skip("needs the built tool, octave-cli and LARCH_OCTAVE_TOOLBOX")
    skimage_data = pytest.importorskip("skimage.data")
    clean = skimage_data.astronaut()[:192, 128:352]  # the face, the flag and the suit
    rng = np.random.default_rng(20)
    image = np.clip(np.rint(clean + rng.normal(0, 20, clean.shape)), 0, 255).astype(np.uint8)
    source, by_tool, by_octave = tmp_path / "noisy.png", tmp_path / "tool.png", tmp_path / "octave.png"
    Image.fromarray(image).save(source)

    completed = subprocess.run([tool, "denoise", str(source), "-o", str(by_tool), "-q"],
                               capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    script = f"addpath('{toolbox}'); imwrite(larch_denoise(imread('{source}')), '{by_octave}');"
    completed = subprocess.run([octave, "--no-history", "--no-init-file", "--quiet", "--eval",
                                script], capture_output=True, text=True)
    assert by_octave.exists(), completed.stdout + completed.stderr
    out = larch.denoise(image, channel_axis=-1)

    assert not np.array_equal(out, image)
    np.testing.assert_array_equal(np.asarray(Image.open(by_tool)), out)
    np.testing.assert_array_equal(np.asarray(Image.open(by_octave)), out)
