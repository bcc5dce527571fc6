"""Dtypes and levels: how an image of any dtype becomes the integer levels the
core solves, and the levels the image again.

A bool, uint8 or uint16 image is solved on its own levels. Another integer
image is shifted by its minimum onto 16-bit levels (when its span allows).
A float image is rounded to a grid of GRID_LEVELS levels over its range: the
solver's level k stands for ``origin + k * step``."""
import dataclasses

import numpy as np

from . import _larch
from ._checks import from_core, to_core

# Levels of the grid a floating image is solved on.
GRID_LEVELS = 65536


def _unsigned(dtype, origin):
    """The unsigned dtype of dtype's width, and origin's bits in it."""
    unsigned = np.dtype(f"u{np.dtype(dtype).itemsize}")
    return unsigned, unsigned.type(origin % (1 << (8 * unsigned.itemsize)))


def _shifted(array, origin):
    """array - origin, for an integer array whose values lie in origin ..
    origin + 65535.

    Taken in the unsigned type of the array's width: the difference wraps
    modulo 2**bits there, and the true one, below 2**16, is what is left.
    No wider type holds every uint64 and int64 value at once.
    """
    if not origin:
        return array
    unsigned, bits = _unsigned(array.dtype, origin)
    return array.view(unsigned) - bits


def _unshifted(levels, origin, dtype):
    """levels + origin in dtype: the way back from _shifted."""
    unsigned, bits = _unsigned(dtype, origin)
    return (levels.astype(unsigned) + bits).view(dtype)


@dataclasses.dataclass
class Levels:
    """An image on the core's levels.

    pixels is a private Fortran-ordered copy in the core's axes (rows,
    columns, planes), of the core's pixel kind; level k of it stands for
    ``origin + k * step`` in the image's units."""

    kind: str  # "bool", "uint8" or "uint16": the core's pixel type
    pixels: np.ndarray
    step: float
    origin: float
    dtype: np.dtype  # the image's
    high: float  # the image's maximum (floats), where the way back clips


def _core_copy(array, threads):
    """A private Fortran-ordered copy in the core's axes of a bool, uint8 or
    uint16 image (bool as uint8): one tiled copy for a C-ordered image, where
    numpy's element by element copy strides through one side."""
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    if array.flags.c_contiguous:
        return _larch.to_core_order(array, threads)
    return np.array(to_core(array), dtype=array.dtype, order="F", copy=True)


def to_levels(array, threads=0):
    """The Levels of a checked 2-D or 3-D image; threads (0 for the default)
    may share its copy."""
    kind = array.dtype.kind
    core = to_core(array)
    step, origin, high = 1.0, 0.0, 0.0
    if array.dtype == np.bool_:
        return Levels("bool", _core_copy(array, threads), step, origin, array.dtype, high)
    if array.dtype in (np.uint8, np.uint16):
        return Levels(str(array.dtype), _core_copy(array, threads), step, origin, array.dtype,
                      high)
    if kind in "iu":
        low, top = int(array.min()), int(array.max())
        if top - low > GRID_LEVELS - 1:
            raise ValueError(f"an integer image must span at most {GRID_LEVELS - 1} levels; this "
                             f"{array.dtype} image spans {top - low} (convert it to float to "
                             "solve it on a grid)")
        origin = 0 if low >= 0 and top < GRID_LEVELS else low
        return Levels("uint16", np.array(_shifted(core, origin), dtype=np.uint16, order="F"),
                      step, origin, array.dtype, high)
    low, high = float(array.min()), float(array.max())
    span = high - low
    if not np.isfinite(span):
        raise ValueError("image's value range does not fit a float64")
    step = span / (GRID_LEVELS - 1) if span > 0 else 1.0
    # A subnormal step has lost its precision (or is 0): the grid and
    # Lambda on it would be noise, not an approximation.
    if span > 0 and step < np.finfo(np.float64).tiny:
        raise ValueError(f"image spans only {span!r} (max - min): too little for a grid of "
                         f"{GRID_LEVELS} levels in float64, whose step would be below "
                         f"{np.finfo(np.float64).tiny!r}; scale the image up")
    values = np.asarray(core, dtype=np.float64)
    grid = np.rint((values - low) / step) if span > 0 else np.zeros(values.shape)
    return Levels("uint16", np.array(np.clip(grid, 0, GRID_LEVELS - 1), dtype=np.uint16,
                                     order="F"), step, low, array.dtype, high)


def choice_pixels(levels):
    """The kind and pixels the automatic Lambda and the noise are estimated on.

    The tool's own roads: bool, uint8 and uint16 as they are; int8 and int16
    offset-binary (value + 2**(bits - 1)) on 8 and 16 bits, as the tool
    stores signed samples. Every other dtype on the levels the solver gets
    (16-bit). A shift moves neither the minimiser nor the noise, but the
    choice's fine grid depends on the highest level, so the signed images
    take the tool's shift to choose as the tool does.
    """
    if levels.dtype in (np.int8, np.int16):
        signed = _unshifted(levels.pixels, levels.origin, levels.dtype)
        if levels.dtype == np.int8:
            return "uint8", np.array(signed.astype(np.int16) + 128, dtype=np.uint8, order="F")
        return "uint16", np.array(signed.astype(np.int32) + 32768, dtype=np.uint16, order="F")
    return levels.kind, levels.pixels


def from_levels(out, levels, shape, threads=None):
    """The solver's output (Fortran order, the core's axes) as an image of the
    input's dtype and shape, in the array's axes: a view, or with threads (0
    for the default) given, a C-ordered copy where pixels of one or two bytes
    take the tiled one."""
    dtype, kind = levels.dtype, levels.dtype.kind
    if dtype == np.bool_:
        values = out.view(np.bool_)
    elif kind in "iu" and dtype not in (np.uint8, np.uint16):
        values = _unshifted(out, levels.origin, dtype)
    elif kind == "f":
        values = np.clip(levels.origin + out * levels.step, levels.origin,
                         levels.high).astype(dtype)
    else:
        values = out
    core_shape = shape if len(shape) != 3 else (shape[1], shape[2], shape[0])
    core = values.reshape(core_shape, order="F")
    if threads is None:
        return from_core(core)
    if values.dtype.itemsize <= 2 and values.dtype.kind in "bui" and core.flags.f_contiguous:
        return _larch.from_core_order(core, threads)
    return np.ascontiguousarray(from_core(core))
