"""Argument checks of the public functions: types and values the numpy side
judges, before anything of the size of the image is made. Values the
plug-ins have rules for (extents, Lambda's range, a description's columns)
are left to the core, which names them in the plug-ins' words."""
import numbers
import warnings

import numpy as np

from . import _larch

_PRESETS = {2: (4, 8), 3: (6, 26)}


class ChannelAxisWarning(UserWarning):
    """A 3-D image whose last extent looks like colour channels, given without
    ``channel_axis``."""


class UnitsWarning(UserWarning):
    """A sigma or Lambda whose size suggests it was meant for other units."""


def pixel_name(index):
    return "(" + ", ".join(str(int(i)) for i in index) + ")"


def core_axes(ndim):
    """The array's axes in the core's order (first extent, second, third).

    A 3-D array is (plane, row, column), as scikit-image and tifffile have
    it; the core's first extent is the row, its third the plane."""
    return (0, 1) if ndim == 2 else (1, 2, 0)


def to_core(array):
    """The array as the core's axes see it (a view)."""
    return array if array.ndim != 3 else array.transpose(core_axes(3))


def from_core(array):
    """The way back from to_core (a view)."""
    return array if array.ndim != 3 else array.transpose(2, 0, 1)


def check_image(image):
    array = np.asarray(image)
    kind = array.dtype.kind
    if kind not in "buif":
        raise TypeError(f"image must have a bool, integer or floating dtype, not {array.dtype}")
    # The plug-ins' rules for the shape (2-D or 3-D, extents, pixel limit),
    # before anything of the size of the image is made.
    _larch.check_shape(array.shape if array.ndim != 3 else
                       tuple(array.shape[a] for a in core_axes(3)))
    if kind == "f":
        finite = np.isfinite(array)
        if not finite.all():
            bad = np.argwhere(~finite)[0]
            raise ValueError(f"image holds a non-finite value ({array[tuple(bad)]}) at pixel "
                             f"{pixel_name(bad)}")
    return array


def check_channel_axis(channel_axis, ndim):
    """channel_axis as a non-negative axis, or None."""
    if channel_axis is None:
        return None
    if isinstance(channel_axis, (bool, np.bool_)) or not isinstance(channel_axis, numbers.Integral):
        raise TypeError(f"channel_axis must be None or an int, not {channel_axis!r}")
    if not -ndim <= int(channel_axis) < ndim:
        raise ValueError(f"channel_axis {int(channel_axis)} is out of range for a {ndim}-D image")
    return int(channel_axis) % ndim


def warn_if_channels(shape, function, stacklevel=4):
    if len(shape) == 3 and shape[-1] in (3, 4):
        warnings.warn(
            f"{function}: this image of shape {tuple(shape)} is solved as a volume of "
            f"{shape[0]} planes, its last {shape[-1]} values per pixel smoothed into each other; "
            "if they are colour channels, pass channel_axis=-1 to solve each on its own",
            ChannelAxisWarning, stacklevel=stacklevel)


def check_lam(lam, shape):
    """Returns (scalar, None) or (None, float64 map in the array's axes)."""
    if isinstance(lam, (bool, np.bool_)):
        raise TypeError("lam must be a positive number or an array of the image's shape, not bool")
    if isinstance(lam, (str, bytes)):
        raise TypeError("lam must be 'auto', a positive number or an array of the image's shape, "
                        f"not {lam!r}")
    if isinstance(lam, numbers.Number) or (isinstance(lam, np.ndarray) and lam.ndim == 0):
        if isinstance(lam, np.ndarray):
            lam = lam[()]
        if isinstance(lam, (complex, np.complexfloating)) or not isinstance(lam, numbers.Real):
            raise TypeError(f"lam must be a real number, not {type(lam).__name__}")
        return float(lam), None  # its value is judged by the plug-ins' rules
    try:
        array = np.asarray(lam)
    except Exception as error:  # ragged lists and the like
        raise TypeError(f"lam must be a positive number or an array of the image's shape: {error}")
    if array.dtype.kind not in "buif":
        raise TypeError(f"lam map must have a real numeric dtype, not {array.dtype}")
    values = array.astype(np.float64)
    if values.shape != tuple(shape):
        return None, values  # refused by the plug-ins' rules
    finite = np.isfinite(values)
    if not finite.all():
        bad = np.argwhere(~finite)[0]
        raise ValueError(f"lam holds a non-finite value ({values[tuple(bad)]}) at pixel "
                         f"{pixel_name(bad)}")
    negative = values < 0
    if negative.any():
        bad = np.argwhere(negative)[0]
        raise ValueError(f"lam holds a negative value ({values[tuple(bad)]}) at pixel "
                         f"{pixel_name(bad)}")
    return None, values


def preset_offsets(connectivity):
    """A preset as (offsets in the array's axes, weights)."""
    if isinstance(connectivity, (bool, np.bool_)) or not isinstance(connectivity, numbers.Integral):
        raise TypeError(f"connectivity must be 4, 8, 6 or 26, not {connectivity!r}")
    if int(connectivity) not in (4, 8, 6, 26):
        raise ValueError(f"connectivity must be 4, 8, 6 or 26, not {connectivity!r}")
    ndim, columns = _larch.neighborhood(int(connectivity))
    # Array axis a is the core's extent j where core_axes(ndim)[j] == a.
    back = np.argsort(core_axes(ndim))
    offsets = np.array([[c[1:1 + ndim][j] for j in back] for c in columns], dtype=np.int64)
    weights = np.array([c[0] for c in columns], dtype=np.float64)
    return offsets, weights


def check_neighborhood(neighborhood, ndim):
    """Returns the core's columns [(weight, d0, d1, d2), ...] for an image of
    ndim axes, d0 .. d2 along the core's extents."""
    presets = _PRESETS[ndim]
    if neighborhood is None:
        neighborhood = presets[0]
    if isinstance(neighborhood, (bool, np.bool_)):
        raise TypeError("neighborhood must be None, 4, 8, 6, 26 or a pair (offsets, weights), "
                        "not bool")
    if isinstance(neighborhood, numbers.Integral):
        if int(neighborhood) not in presets:
            raise ValueError(f"neighborhood must be {presets[0]} or {presets[1]} for a "
                             f"{ndim}-D image, not {int(neighborhood)}")
        # The preset's columns as the plug-ins list them.
        return [tuple(c) for c in _larch.neighborhood(int(neighborhood))[1]]
    if isinstance(neighborhood, (tuple, list)) and len(neighborhood) == 2:
        offsets, weights = neighborhood
    else:
        raise TypeError("neighborhood must be None, 4, 8, 6, 26 or a pair (offsets, weights), "
                        f"not {type(neighborhood).__name__}")

    offsets = np.asarray(offsets)
    if offsets.dtype.kind not in "buif" or offsets.dtype.kind == "b":
        raise TypeError(f"neighborhood offsets must be integers, not {offsets.dtype}")
    if offsets.size == 0:
        offsets = offsets.reshape(0, ndim)
    if offsets.ndim != 2 or offsets.shape[1] != ndim:
        raise ValueError(f"neighborhood offsets must have shape (k, {ndim}) for a {ndim}-D image, "
                         f"not {offsets.shape}")
    count = offsets.shape[0]
    as_float = offsets.astype(np.float64)
    if not (np.isfinite(as_float).all() and (as_float == np.trunc(as_float)).all()
            and (as_float >= -2**31).all() and (as_float <= 2**31 - 1).all()):
        raise ValueError("neighborhood offsets must be whole numbers in the 32-bit range")
    steps = as_float.astype(np.int64)[:, list(core_axes(ndim))]

    weights = np.asarray(weights)
    if weights.dtype.kind not in "buif" or weights.dtype.kind == "b":
        raise TypeError(f"neighborhood weights must be real numbers, not {weights.dtype}")
    if weights.ndim == 0:
        weights = np.full(count, float(weights))
    if weights.shape != (count,):
        raise ValueError(f"neighborhood weights must be one number or {count} (one per offset), "
                         f"not shape {weights.shape}")
    weights = weights.astype(np.float64)
    # The count, the weights' values and the pairing of every offset with its
    # negation are judged by the plug-ins' rules.
    rows = [tuple(int(v) for v in row) for row in steps]
    return [(float(w), *row, *([0] * (3 - ndim))) for w, row in zip(weights, rows)]


def check_arc_weights(arc_weights, shape, count):
    """arc_weights as float64 of shape (count, *shape) in the array's axes.

    The values (finite, >= 0, at most 1e300) are judged by the core, which the
    module names as arc_weights; the shape is checked here, in the array's own
    axis order, which the core does not know."""
    if isinstance(arc_weights, (bool, np.bool_, str, bytes)):
        raise TypeError(f"arc_weights must be an array of real numbers, not {arc_weights!r}")
    try:
        array = np.asarray(arc_weights)
    except Exception as error:  # ragged lists and the like
        raise TypeError(f"arc_weights must be an array of real numbers: {error}")
    if array.dtype.kind not in "uif":
        raise TypeError(f"arc_weights must have a real numeric dtype, not {array.dtype}")
    expected = (count, *shape)
    if array.shape != expected:
        raise ValueError(f"arc_weights must have shape (number of neighborhood columns, "
                         f"*image.shape) = {expected}, not {array.shape}")
    return array.astype(np.float64, copy=False)


def arc_weights_to_core(weights):
    """(count, *shape) weights in the array's axes as the core takes them: a
    private Fortran-ordered copy of shape (*core shape, count), each column's
    plane in the core's axes."""
    ndim = weights.ndim - 1
    axes = [1 + a for a in core_axes(ndim)] + [0]
    return np.array(weights.transpose(axes), dtype=np.float64, order="F")


def is_auto(lam):
    return lam is None or (isinstance(lam, str) and lam == "auto")


def check_sigma(sigma, automatic):
    """sigma as a float, or None to estimate it."""
    if sigma is None:
        return None
    if not automatic:
        raise ValueError("sigma is used only to choose Lambda: give lam='auto' (or no lam) "
                         "with sigma, not a Lambda")
    if isinstance(sigma, np.ndarray) and sigma.ndim == 0:
        sigma = sigma[()]
    if isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, numbers.Real):
        raise TypeError(f"sigma must be a positive number (the noise deviation in the image's "
                        f"units), not {sigma!r}")
    value = float(sigma)
    if not (np.isfinite(value) and value > 0):
        raise ValueError(f"sigma must be a positive finite number (the noise deviation in the "
                         f"image's units), not {value!r}")
    return value


def _in_unit_range(array):
    return array.dtype.kind == "f" and float(array.min()) >= 0 and float(array.max()) <= 1


def warn_on_units(array, sigma, lam, stacklevel=4):
    """Warns of a sigma or lam whose size fits other units than the image's.

    sigma below 1 on an integer image is a fraction of the range given for
    grey levels (it would leave the image nearly as it is); sigma above 1 on
    a float image in [0, 1] is grey levels given for intensities. A lam below
    1 on a float image in [0, 1] is the size of an 8-bit image's Lambda,
    255 times too small in intensity units: it flattens the image."""
    kind = array.dtype.kind
    if sigma is not None and kind in "iu" and sigma < 1:
        top = np.iinfo(array.dtype).max
        warnings.warn(
            f"sigma={sigma!r} is below one grey level of this {array.dtype} image: sigma is in "
            f"the image's own units (grey levels here), not a fraction of its range; a deviation "
            f"of {sigma!r} of the range is sigma={sigma * top:.6g}", UnitsWarning,
            stacklevel=stacklevel)
    if sigma is not None and sigma > 1 and _in_unit_range(array):
        warnings.warn(
            f"sigma={sigma!r} is above 1 on a float image in [0, 1]: sigma is in the image's own "
            f"units (intensities here), not grey levels; {sigma!r} grey levels of 255 is "
            f"sigma={sigma / 255:.6g}", UnitsWarning, stacklevel=stacklevel)
    if lam is not None and 0 < lam < 1 and _in_unit_range(array):
        warnings.warn(
            f"lam={lam!r} on a float image in [0, 1] flattens all but its strongest edges: lam "
            f"is in the image's own units (per intensity), so the Lambda of an 8-bit image is "
            f"255 times larger here (lam=0.05 on uint8 is lam=12.75 on the image divided by "
            f"255)", UnitsWarning, stacklevel=stacklevel)


def check_threads(threads):
    """threads as the core takes it: 0 for the default."""
    if threads is None:
        return 0
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be None, 0 or a positive int, not {threads!r}")
    if int(threads) < 0:
        raise ValueError(f"threads must be None, 0 or a positive int, not {int(threads)}")
    return min(int(threads), 1 << 20)


def check_spacing(spacing, ndim):
    """spacing (in the array's axes) as the core's steps along its extents,
    three of them; None is 1 along every axis."""
    if spacing is None:
        return (1.0, 1.0, 1.0)
    if isinstance(spacing, (str, bytes)) or not np.iterable(spacing):
        raise TypeError(f"spacing must be a sequence of {ndim} positive numbers (one per axis), "
                        f"not {spacing!r}")
    values = list(spacing)
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError(f"spacing must hold real numbers, not {v!r}")
    values = [float(v) for v in values]
    _larch.check_spacing(values, ndim)
    core = [values[a] for a in core_axes(ndim)]
    return tuple(core + [1.0] * (3 - ndim))


def check_feature_size(feature_size, data, automatic, sigma):
    """feature_size as a float, or None; its value is judged by the core."""
    if feature_size is None:
        return None
    if data != "l1":
        raise ValueError("feature_size sets the Lambda of data='l1' (TV-L1): give data='l1' "
                         "with it, or lam for data='l2'")
    if not automatic:
        raise ValueError("give lam or feature_size, not both")
    if sigma is not None:
        raise ValueError("sigma is used only to choose Lambda for data='l2': give feature_size "
                         "alone")
    if isinstance(feature_size, np.ndarray) and feature_size.ndim == 0:
        feature_size = feature_size[()]
    if isinstance(feature_size, (bool, np.bool_)) or not isinstance(feature_size, numbers.Real):
        raise TypeError(f"feature_size must be a radius in pixels (a positive number), not "
                        f"{feature_size!r}")
    return float(feature_size)
