"""The scikit-image-style entry: denoise_tv with scikit-image's weight."""
import numbers

import numpy as np

from . import _larch
from ._denoise import _PRESETS, denoise, neighborhood as _preset

# What an edge of unit jump across an axis costs per unit of its length (or
# area) with each preset: the arcs that cross it, by weight. scikit-image's
# TV charges 1; denoise_tv divides the preset's weights by these.
_AXIS_EDGE_COST = {4: 1.0, 8: 1.0 + np.sqrt(2.0), 6: 1.0,
                   26: 1.0 + 4.0 / np.sqrt(2.0) + 4.0 / np.sqrt(3.0)}


def tv_neighborhood(connectivity):
    """A preset with its weights scaled to scikit-image's TV.

    The weights of :func:`larch.neighborhood` divided by what an edge across
    an axis costs with them (1 + sqrt(2) for 8 neighbours, 1 + 4/sqrt(2) +
    4/sqrt(3) for 26; 4 and 6 are unchanged), so that such an edge costs what
    scikit-image's isotropic TV charges, and the diagonal arcs bring the cost
    of other edges closer to it than the 4 or 6 neighbours can.

    Returns
    -------
    offsets, weights : ndarray
        As :func:`larch.neighborhood` returns them.
    """
    offsets, weights = _preset(connectivity)
    return offsets, weights / _AXIS_EDGE_COST[int(connectivity)]


def lambda_from_weight(weight, levels_per_unit):
    """The solver's Lambda for scikit-image's TV weight.

    ``skimage.restoration.denoise_tv_chambolle(image, weight)`` minimises,
    for intensities v, g scaled as ``img_as_float`` scales them (``uint8``
    by 1/255, ``uint16`` by 1/65535),

        weight * TV(v) + 1/2 * |v - g|**2.

    Divided by ``weight``, that is ``TV(v) + Lambda_v * |v - g|**2`` with
    ``Lambda_v = 1 / (2 * weight)``. On grey levels ``u = L * v`` (L levels
    per unit of intensity) the edge term is divided by L and the fidelity
    term by L**2, so the same minimiser comes from

        Lambda = 1 / (2 * weight * L).

    Parameters
    ----------
    weight : float
        scikit-image's weight, finite and > 0.
    levels_per_unit : float
        L: 255 for 8-bit images, 65535 for 16-bit ones, ``1 / s`` on a grid
        of step s in intensity units.

    Returns
    -------
    float
    """
    for name, value in (("weight", weight), ("levels_per_unit", levels_per_unit)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a positive number, not {value!r}")
        if not (np.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive finite number, not {value!r}")
    # The core's formula, the one the tool's --weight takes.
    return _larch.lambda_from_weight(float(weight), float(levels_per_unit))


def _as_float(image):
    """scikit-image's img_as_float scaling of the dtypes that do not keep their levels."""
    if image.dtype.kind == "u":
        return image / float(np.iinfo(image.dtype).max)
    if image.dtype.kind == "i":
        return np.maximum(image / float(np.iinfo(image.dtype).max), -1.0)
    if image.dtype == np.float16:
        return image.astype(np.float32)
    return image


def denoise_tv(image, weight=0.1, neighborhood=None, *, channel_axis=None, threads=None,
               verbose=False, return_stats=False):
    """Total-variation denoising with scikit-image's ``weight``, solved exactly.

    The counterpart of ``skimage.restoration.denoise_tv_chambolle(image,
    weight)``: the same energy, ``weight * TV(v) + 1/2 |v - g|^2`` on
    intensities scaled as ``img_as_float`` scales them, with this package's
    TV of the chosen neighbourhood (the weighted sum of ``|u[p] - u[q]|``
    over neighbours) in place of scikit-image's isotropic one, and its exact
    minimiser in place of an iterative approximation.

    The Lambda that corresponds (:func:`lambda_from_weight`) is

        Lambda = 1 / (2 * weight * L)

    on grey levels with L levels per unit of intensity: ``bool``, ``uint8``
    and ``uint16`` images are solved exactly on their own levels (L = 1, 255,
    65535) and the result is divided by L; every other dtype is converted as
    ``img_as_float`` converts it and solved on a grid of 2**16 levels of its
    range like any float image of :func:`larch.denoise` (``lam = 1 / (2 *
    weight)``, every pixel within one grid step of the exact minimiser).

    Parameters
    ----------
    image : ndarray, 2-D or 3-D (one more axis with ``channel_axis``)
        Any dtype that :func:`larch.denoise` takes.
    weight : float, optional
        scikit-image's denoising weight, > 0: the greater, the smoother.
    neighborhood : {None, 4, 8, 6, 26} or (offsets, weights), optional
        A preset, scaled by :func:`tv_neighborhood` so that an edge across an
        axis costs what scikit-image's TV charges; None takes 8 (2-D) or 26
        (3-D), the closest to scikit-image's isotropic TV. An explicit
        ``(offsets, weights)`` is used as given.
    channel_axis : int, optional
        Axis of colour channels, each denoised on its own (as in scikit-image).
    threads, verbose, return_stats
        As in :func:`larch.denoise`; with ``channel_axis`` the statistics are
        a list, one per channel.

    Returns
    -------
    out : ndarray
        The denoised image, in float64, or float32 for a float32 or float16
        image: the dtype scikit-image returns.

    Examples
    --------
    >>> from skimage import data
    >>> out = larch.denoise_tv(data.camera(), weight=0.1)
    >>> out.dtype, float(out.min()) >= 0.0, float(out.max()) <= 1.0
    (dtype('float64'), True, True)
    """
    array = np.asarray(image)
    ndim = array.ndim - (channel_axis is not None)
    if ndim in _PRESETS and (neighborhood is None or (
            isinstance(neighborhood, (int, np.integer)) and not isinstance(neighborhood, bool)
            and int(neighborhood) in _PRESETS[ndim])):
        neighborhood = tv_neighborhood(_PRESETS[ndim][1] if neighborhood is None
                                       else int(neighborhood))
    if isinstance(weight, (bool, np.bool_)) or not isinstance(weight, numbers.Real):
        raise TypeError(f"weight must be a positive number, not {weight!r}")
    if not (np.isfinite(weight) and weight > 0):
        raise ValueError(f"weight must be a positive finite number, not {weight!r}")
    if channel_axis is not None:
        if isinstance(channel_axis, (bool, np.bool_)) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be None or an int, not {channel_axis!r}")
        if not -array.ndim <= channel_axis < array.ndim:
            raise ValueError(f"channel_axis {channel_axis} is out of range for a "
                             f"{array.ndim}-D image")
        channels = np.moveaxis(array, channel_axis, -1)
        results = [denoise_tv(channels[..., c], weight, neighborhood, threads=threads,
                              verbose=verbose, return_stats=return_stats)
                   for c in range(channels.shape[-1])]
        if return_stats:
            out = np.stack([r[0] for r in results], axis=-1)
            return np.moveaxis(out, -1, channel_axis), [r[1] for r in results]
        return np.moveaxis(np.stack(results, axis=-1), -1, channel_axis)

    kinds = {np.dtype(np.bool_): "bool", np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16"}
    if array.dtype in kinds:
        per_unit = _larch.levels_per_unit(kinds[array.dtype])
        result = denoise(array, lambda_from_weight(weight, per_unit), neighborhood,
                         threads=threads, verbose=verbose, return_stats=return_stats)
        out, stats = result if return_stats else (result, None)
        out = out.astype(np.float64) / per_unit
    else:
        # lam in intensity units; denoise scales it by its grid step, which
        # is lambda_from_weight(weight, 1 / step).
        result = denoise(_as_float(array), lambda_from_weight(weight, 1.0), neighborhood,
                         threads=threads, verbose=verbose, return_stats=return_stats)
        out, stats = result if return_stats else (result, None)
    return (out, stats) if return_stats else out
