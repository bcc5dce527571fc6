"""The scikit-image-style entry: denoise_tv with scikit-image's weight."""
import numbers
from typing import Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _larch
from ._checks import (_PRESETS, check_channel_axis, check_neighborhood, check_spacing, is_auto,
                      warn_if_channels)
from ._denoise import NeighborhoodArg, ProgressArg, StatsResult, _denoise, _per_channel
from ._denoise import neighborhood as _preset

# What an edge of unit jump across an axis costs per unit of its length (or
# area) with each preset: the arcs that cross it, by weight. scikit-image's
# TV charges 1; denoise_tv divides the preset's weights by these.
_AXIS_EDGE_COST = {4: 1.0, 8: 1.0 + np.sqrt(2.0), 6: 1.0,
                   26: 1.0 + 4.0 / np.sqrt(2.0) + 4.0 / np.sqrt(3.0)}


def tv_neighborhood(connectivity: int) -> Tuple[np.ndarray, np.ndarray]:
    """A preset with its weights scaled to scikit-image's TV.

    The weights of :func:`larch_tvl2.neighborhood` divided by what an edge across
    an axis costs with them (1 + sqrt(2) for 8 neighbours, 1 + 4/sqrt(2) +
    4/sqrt(3) for 26; 4 and 6 are unchanged), so that such an edge costs what
    scikit-image's isotropic TV charges, and the diagonal arcs bring the cost
    of other edges closer to it than the 4 or 6 neighbours can.

    Returns
    -------
    offsets, weights : ndarray
        As :func:`larch_tvl2.neighborhood` returns them.
    """
    offsets, weights = _preset(connectivity)
    return offsets, weights / _AXIS_EDGE_COST[int(connectivity)]


def lambda_from_weight(weight: float, levels_per_unit: float) -> float:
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


def denoise_tv(image: ArrayLike, weight: Optional[float] = 0.1,
               neighborhood: NeighborhoodArg = None, *, arc_weights: Optional[ArrayLike] = None,
               spacing: Optional[Sequence[float]] = None, channel_axis: Optional[int] = None,
               threads: Optional[int] = None, verbose: bool = False,
               return_stats: bool = False, progress: ProgressArg = None
               ) -> Union[np.ndarray, Tuple[np.ndarray, StatsResult]]:
    """Total-variation denoising with scikit-image's ``weight``, solved exactly.

    The counterpart of ``skimage.restoration.denoise_tv_chambolle(image,
    weight)``: the same energy, ``weight * TV(v) + 1/2 |v - g|^2`` on
    intensities scaled as ``img_as_float`` scales them, with this package's
    TV of the chosen neighbourhood in place of scikit-image's isotropic one,
    and its exact minimiser in place of an iterative approximation.

    The TV is the neighbourhood's (the weighted sum of ``|u[p] - u[q]|``
    over neighbours) divided by what a unit step across a plane normal to an
    axis costs with it (1 for 4 and 6 neighbours, 1 + sqrt(2) for 8, 1 +
    4/sqrt(2) + 4/sqrt(3) for 26; for a description, the mean over the axes
    of its forward steps' weights), so that such a step costs 1, as in
    scikit-image. On grey levels with L levels per unit of intensity the
    Lambda is then

        Lambda = cost / (2 * weight * L)

    the Lambda the command-line tool's ``--weight`` takes: the same image,
    weight and neighbourhood give the tool's result. ``bool``, ``uint8`` and
    ``uint16`` images are solved exactly on their own levels (L = 1, 255,
    65535) and the result is divided by L; every other dtype is converted as
    ``img_as_float`` converts it and solved on a grid of 2**16 levels of its
    range like any float image of :func:`denoise` (every pixel within one
    grid step of the exact minimiser).

    Parameters
    ----------
    image : ndarray, 2-D or 3-D (one more axis with ``channel_axis``)
        Any dtype that :func:`denoise` takes, in its axis order: (row,
        column), or (plane, row, column).
    weight : float or None, optional
        scikit-image's denoising weight, > 0: the greater, the smoother.
        None chooses it from the image: the Lambda of ``lam="auto"`` in
        :func:`denoise`, for the same neighbourhood.
    neighborhood : {None, 4, 8, 6, 26} or (offsets, weights), optional
        As in :func:`denoise`; None takes 8 (2-D) or 26 (3-D), the closest to
        scikit-image's isotropic TV.
    arc_weights : ndarray, optional
        As in :func:`denoise`: a weight for every arc in place of its
        offset's (of :func:`larch_tvl2.neighborhood`'s for a preset), shape
        ``(k, *image.shape)``. The Lambda stays the one ``weight`` gives for
        the neighbourhood, so weights equal to the offsets' give the plain
        result and lower ones smooth less across their arcs. Needs a
        ``weight``.
    spacing : sequence of float, optional
        As in :func:`denoise`. A unit step across a plane normal to an axis
        then costs 1 per unit of the plane's area in the spacing's units
        (as it does with the axis presets' weights at any spacing), so
        ``weight`` keeps its meaning.
    channel_axis : int, optional
        As in :func:`denoise`: the axis of colour channels, each denoised on
        its own (a weight of None chooses one per channel).
    threads, verbose, return_stats, progress
        As in :func:`denoise`; with ``channel_axis`` the statistics are a
        list, one per channel.

    Returns
    -------
    out : ndarray
        The denoised image, in float64, or float32 for a float32 or float16
        image: the dtype scikit-image returns.

    Examples
    --------
    >>> from skimage import data
    >>> out = larch_tvl2.denoise_tv(data.camera(), weight=0.1)
    >>> out.dtype, float(out.min()) >= 0.0, float(out.max()) <= 1.0
    (dtype('float64'), True, True)
    """
    array = np.asarray(image)
    if weight is not None:
        if isinstance(weight, (bool, np.bool_)) or not isinstance(weight, numbers.Real):
            raise TypeError(f"weight must be None or a positive number, not {weight!r}")
        if not (np.isfinite(weight) and weight > 0):
            raise ValueError(f"weight must be None or a positive finite number, not {weight!r}")
    if arc_weights is not None and weight is None:
        raise ValueError("arc_weights needs a weight: the weight chosen from the image is fitted "
                         "to the neighborhood's own weights")
    axis = check_channel_axis(channel_axis, array.ndim)
    if axis is not None:
        return _per_channel(lambda f, _, **o: _denoise_tv(f, weight, neighborhood,
                                                          arc_weights=arc_weights,
                                                          spacing=spacing, **o),
                            array, axis, None, threads, verbose, return_stats, progress)
    warn_if_channels(array.shape, "denoise_tv", stacklevel=3)
    return _denoise_tv(array, weight, neighborhood, threads=threads, verbose=verbose,
                       return_stats=return_stats, arc_weights=arc_weights, spacing=spacing,
                       progress=progress)


def _denoise_tv(array, weight, neighborhood, *, threads, verbose, return_stats, stop=None,
                arc_weights=None, spacing=None, progress=None):
    ndim = array.ndim
    if ndim in _PRESETS and neighborhood is None:
        neighborhood = _PRESETS[ndim][1]
    kinds = {np.dtype(np.bool_): "bool", np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16"}
    own_levels = array.dtype in kinds
    per_unit = _larch.levels_per_unit(kinds[array.dtype]) if own_levels else 1.0
    values = array if own_levels else _as_float(array)
    if weight is None:
        lam = "auto"
    else:
        # The columns as the core gets them; an image the core refuses is
        # refused by denoise below, in its words.
        try:
            columns = check_neighborhood(neighborhood, ndim)
        except KeyError:
            columns = []
        volume = ndim == 3 and array.shape[0] > 1
        steps = check_spacing(spacing, ndim) if ndim in _PRESETS else (1.0, 1.0, 1.0)
        lam = _larch.lambda_for_weight(float(weight), per_unit, columns, volume, steps)
    # lam in intensity units for the dtypes converted: denoise scales it by
    # its grid step, which gives cost / (2 weight (1 / step)).
    out, stats = _denoise(values, lam, neighborhood, sigma=None, threads=threads,
                          verbose=verbose, return_stats=True, stop=stop, arc_weights=arc_weights,
                          spacing=spacing, progress=progress)
    if own_levels:
        out = out.astype(np.float64) / per_unit
    return (out, stats) if return_stats else out
