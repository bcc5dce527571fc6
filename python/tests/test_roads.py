"""One table of bad arguments through the three roads: the plug-ins (through
the embedded host), the command-line tool and this package. Each road refuses
each case with the plug-ins' message, word for word."""
import os
import struct
import subprocess
import tempfile
import zlib
from pathlib import Path

import numpy as np
import pytest

import larch_tvl2 as larch

ROOT = Path(__file__).resolve().parents[2]
Image = pytest.importorskip("PIL.Image")

IMG = np.arange(20, dtype=np.uint8).reshape(4, 5)
VOL = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
FOUR = ([[1, 0], [-1, 0], [0, 1], [0, -1]], [1.0] * 4)
SIX = ([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], [1.0] * 6)


def description_of(offsets, weights):
    """The plug-ins' matrix of (offsets, weights) in numpy axis order."""
    offsets = np.asarray(offsets, dtype=np.float64).reshape(len(weights), -1)
    return np.vstack([np.ones(len(weights)), np.asarray(weights, dtype=np.float64), offsets.T])


class Case:
    def __init__(self, what, message, image=IMG, lam=1.0, neighborhood=FOUR, description=None,
                 roads=("plugin", "tool", "python")):
        self.what, self.message, self.image, self.lam = what, message, image, lam
        self.neighborhood = neighborhood
        self.description = description_of(*neighborhood) if description is None else description
        self.roads = roads


CASES = [
    Case("one row", "The 1st and 2nd dimensions of input image must be at least 2.",
         image=np.arange(5, dtype=np.uint8).reshape(1, 5)),
    Case("Lambda 0", "The 2nd input arguement (Lambda) must be strictly positive.", lam=0.0),
    Case("Lambda -2", "The 2nd input arguement (Lambda) must be strictly positive.", lam=-2.0),
    Case("Lambda infinite", "The 2nd input arguement (Lambda) must be finite.", lam=np.inf),
    Case("Lambda too large", "The 2nd input arguement (Lambda) must lie between 1e-300 and "
         "1e+300.", lam=1e306),
    Case("Lambda too small", "The 2nd input arguement (Lambda) must lie between 1e-300 and "
         "1e+300.", lam=1e-305),
    Case("map value too large", "The 2nd input arguement (Lambda) must hold values between 0 "
         "and 1e+300.", lam=np.where(IMG == 7, 1e308, 1.0)),
    # The tool reads a map in the image's own geometry: it cannot be given another.
    Case("map of other extents", "The 1st and 2nd input arguements must have the same "
         "dimension.", lam=np.ones((5, 4)), roads=("plugin", "python")),
    Case("2-D map for a volume", "The 1st and 2nd input arguements must have the same "
         "dimension.", image=VOL, lam=np.ones((2, 3)), neighborhood=SIX,
         roads=("plugin", "python")),
    Case("volume, no negation across slices", "The 3rd input arguement (neighborhood "
         "description) must list the negation of every column.", image=VOL,
         neighborhood=(SIX[0][:5], [1.0] * 5)),
    # Python's offsets are an (k, ndim) array: it has no row count to get wrong.
    Case("4 rows for a 3-D image", "The 3rd input arguement (neighborhood description) must "
         "have 5 rows for 3D images.", image=VOL, roads=("plugin", "tool")),
    Case("5 rows for a 2-D image", "The 3rd input arguement (neighborhood description) must "
         "have 4 rows for 2D images.",
         description=description_of([[1, 0, 0], [-1, 0, 0]], [1.0, 1.0]), roads=("plugin", "tool")),
    # The tool's file reader stops at 32 values in a row.
    Case("33 columns", "At most 32 out-going arcs are allowed for each pixel (can be extended "
         "later)!", neighborhood=([[k, 1] for k in range(-8, 9) if k]
                                  + [[-k, -1] for k in range(-8, 9) if k] + [[0, 0]], [1.0] * 33),
         roads=("plugin", "python")),
    # Python's offsets are whole numbers by their type.
    Case("fractional step", "Rows 3 and 4 of the 3rd input arguement must use integer values.",
         description=description_of([[1.5, 0], [-1.5, 0]], [1.0, 1.0]), roads=("plugin", "tool")),
    Case("negative weight", "Row 2 of the 3rd input arguement must use non-negative finite "
         "values.", neighborhood=([[1, 0], [-1, 0]], [1.0, -0.5])),
    Case("infinite weight", "Row 2 of the 3rd input arguement must use non-negative finite "
         "values.", neighborhood=([[1, 0], [-1, 0]], [np.inf, 1.0])),
    Case("no negation", "The 3rd input arguement (neighborhood description) must list the "
         "negation of every column.", neighborhood=([[1, 0], [-1, 0], [0, 1]], [1.0] * 3)),
    Case("three times", "The 3rd input arguement (neighborhood description) may list a column "
         "and its negation at most twice each, and the zero column at most once.",
         neighborhood=([[0, 1]] * 3 + [[0, -1]] * 3, [1.0] * 6)),
    Case("zero column twice", "The 3rd input arguement (neighborhood description) may list a "
         "column and its negation at most twice each, and the zero column at most once.",
         neighborhood=([[0, 0], [0, 0]], [1.0, 2.0])),
]


def through_python(case):
    with pytest.raises(ValueError) as refused:
        larch.denoise(case.image, case.lam, case.neighborhood)
    return str(refused.value)


def through_plugin(plugins, case, folder):
    name = "larch_u8" + ("_map" if np.ndim(case.lam) else "")
    lam = np.asarray(case.lam, dtype=np.float64)
    (folder / "image").write_bytes(np.asarray(case.image).tobytes(order="F"))
    (folder / "lambda").write_bytes(lam.tobytes(order="F"))
    (folder / "nbhd").write_bytes(case.description.tobytes(order="F"))
    completed = subprocess.run(
        [plugins.runner, str(plugins.plugins / f"{name}.so"), "uint8",
         "x".join(map(str, case.image.shape)), str(folder / "image"), str(folder / "lambda"),
         "x".join(map(str, lam.shape)) if lam.ndim else "1x1", str(case.description.shape[0]),
         str(case.description.shape[1]), str(folder / "nbhd"), str(folder / "out")],
        capture_output=True, text=True)
    assert completed.returncode == 1, (completed.stdout, completed.stderr)
    return completed.stderr.strip()


def tool_message(completed):
    """The plug-ins' message: with --verbose the tool's report ends with it,
    as the plug-ins' console does, while its error line words the refusal
    in terms of its own options."""
    assert completed.returncode != 0, (completed.stdout, completed.stderr)
    line = completed.stderr.strip().splitlines()[-1]
    assert line.startswith("larch: "), line
    if "pixels: " in line:  # refused from the file's header, before any build
        return line.split("pixels: ", 1)[1]
    assert "input arguement" not in line, line
    return completed.stdout.strip().splitlines()[-1]


def through_tool(tool, case, folder):
    """The tool on the case's image as a PNG file, a volume as a TIFF file of
    one page per slice."""
    if case.image.ndim == 3:
        source = folder / "in.tif"
        pages = [Image.fromarray(case.image[:, :, k]) for k in range(case.image.shape[2])]
        pages[0].save(source, save_all=True, append_images=pages[1:])
    else:
        source = folder / "in.png"
        Image.fromarray(case.image).save(source)
    nbhd = folder / "nbhd.txt"
    nbhd.write_text("\n".join(" ".join(repr(float(v)) for v in row) for row in case.description))
    lam = (["--lambda", repr(float(case.lam))] if np.ndim(case.lam) == 0
           else ["--lambda-map", str(folder / "map")])
    if np.ndim(case.lam):
        # The file's pixel order: x fastest, then y, then the page.
        values = np.asarray(case.lam, dtype="<f8")
        values = values.transpose(2, 0, 1) if values.ndim == 3 else values
        (folder / "map").write_bytes(values.tobytes(order="C"))
    return tool_message(subprocess.run(
        [tool, "denoise", str(source), str(folder / f"out{source.suffix}"), "--overwrite",
         "--verbose", *lam, "--nbhd", str(nbhd)], capture_output=True, text=True))


@pytest.fixture(scope="module")
def tool():
    path = os.environ.get("LARCH_TOOL") or str(ROOT / "build" / "tools" / "larch")
    if not Path(path).exists():
        message = f"the command-line tool is not built ({path}): set LARCH_TOOL"
        if os.environ.get("LARCH_REQUIRE_REFERENCE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.mark.parametrize("case", CASES, ids=[c.what for c in CASES])
def test_every_road_refuses_with_the_plugins_message(case, plugins, tool):
    messages = {}
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        if "python" in case.roads:
            messages["python"] = through_python(case)
        if "plugin" in case.roads:
            messages["plugin"] = through_plugin(plugins, case, folder)
        if "tool" in case.roads:
            messages["tool"] = through_tool(tool, case, folder)
    assert messages == {road: case.message for road in case.roads}


LIMIT = "The input image has too many pixels (at most 2147483644)."


def png_header(width, height):
    """A PNG file of an 8-bit grey image of these extents whose data stops
    after a few bytes of the first row: what a reader sees before any pixel."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(16))) + chunk(b"IEND", b""))


def test_two_to_the_31_pixels_are_refused_by_their_shape(tool, tmp_path):
    # Python: a view of one byte shaped 65536 x 32768, so nothing of that size
    # is made before the refusal.
    view = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(65536, 32768),
                                           strides=(0, 0))
    with pytest.raises(ValueError) as refused:
        larch.denoise(view, 1.0)
    assert str(refused.value) == LIMIT
    # The module's solve on its own: 429496729 x 5 is one pixel past the limit.
    past = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(429496729, 5),
                                           strides=(0, 0))
    columns = [(1.0, 1, 0, 0), (1.0, -1, 0, 0)]
    with pytest.raises(ValueError) as refused:
        larch._larch.solve("uint8", past, 1.0, None, columns, 1)
    assert str(refused.value) == LIMIT
    larch._larch.check_shape((536870911, 4))  # the limit itself is accepted
    # The tool: an image file's header alone, with the reader's own limit raised.
    source = tmp_path / "huge.png"
    source.write_bytes(png_header(32768, 65536))
    message = tool_message(subprocess.run(
        [tool, "denoise", str(source), str(tmp_path / "out.png"), "--lambda", "1",
         "--max-pixels", "2147483644", "-q"], capture_output=True, text=True))
    assert message == LIMIT
