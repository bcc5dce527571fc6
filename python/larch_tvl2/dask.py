"""Many independent images denoised through Dask, one task per image or per
chunk of a stack.

Works with any Dask scheduler: a ``distributed.Client`` connected to a
cluster (``Client("tcp://scheduler:8786")``), a ``LocalCluster``, or Dask's
local schedulers when no client is given and none is active.
"""
import numbers
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from ._denoise import Lam, NeighborhoodArg, denoise


def _one(image, lam, neighborhood, threads, options):
    return denoise(image, lam, neighborhood, threads=threads, **options)


def _block(images, *maps, lam, neighborhood, threads, options):
    """A chunk of whole images of a stack, each denoised on its own."""
    out = np.empty_like(images)
    for k in range(images.shape[0]):
        out[k] = denoise(images[k], maps[0][k] if maps else lam, neighborhood, threads=threads,
                         **options)
    return out


def _per_image(lam, count, shapes):
    """lam for each image: one number or map for all, or one entry per image."""
    if lam is None or isinstance(lam, str) or isinstance(lam, numbers.Number) or (
            isinstance(lam, np.ndarray) and lam.ndim == 0):
        return [lam] * count
    if isinstance(lam, np.ndarray) and len(shapes) and lam.shape == (count, *shapes[0]):
        return list(lam)
    if isinstance(lam, (list, tuple)):
        if len(lam) != count:
            raise ValueError(f"lam must be one value or one per image ({count}), not {len(lam)}")
        return list(lam)
    if isinstance(lam, np.ndarray) and all(s == lam.shape for s in shapes):
        return [lam] * count
    raise ValueError("lam must be a number, one map for every image, or one entry per image")


def _lazy(images, lam, neighborhood, threads, options):
    """The dask array of a dask stack's results, through map_blocks."""
    import dask.array as da

    axes = (4, 5) if options.get("channel_axis") is not None else (3, 4)
    if images.ndim not in axes:
        raise ValueError(f"a dask stack must have {axes[0]} or {axes[1]} axes (images of "
                         f"{axes[0] - 1} or {axes[1] - 1}), not {images.ndim}")
    # A chunk holds whole images: the solve needs all of an image at once.
    whole = images.rechunk({axis: -1 for axis in range(1, images.ndim)})
    maps = ()
    if not (lam is None or isinstance(lam, (str, numbers.Number)) or (
            isinstance(lam, np.ndarray) and lam.ndim == 0)):
        stack = da.asarray(lam)
        if stack.shape != images.shape:
            raise ValueError(f"lam for a dask stack must be one value or a stack of maps of its "
                             f"shape {images.shape}, not {stack.shape}")
        maps = (stack.rechunk(whole.chunks),)
        lam = None
    return da.map_blocks(_block, whole, *maps, lam=lam, neighborhood=neighborhood,
                         threads=threads, options=options, dtype=images.dtype, meta=np.empty((0,) * images.ndim,
                                                                            images.dtype))


def denoise_stack(images: Any, lam: Lam = "auto", neighborhood: NeighborhoodArg = None, *,
                  client: Optional[Any] = None, threads: Optional[int] = 1,
                  data: str = "l2", sigma: Optional[float] = None,
                  spacing: Optional[Sequence[float]] = None,
                  feature_size: Optional[float] = None, channel_axis: Optional[int] = None,
                  arc_weights: Optional[Any] = None
                  ) -> Union[np.ndarray, List[np.ndarray], Any]:
    """Denoise independent images, each as one Dask task.

    Parameters
    ----------
    images : dask array, ndarray or sequence of ndarray
        A stack whose axis 0 runs over the images (each 2-D or 3-D, in
        :func:`denoise`'s axis order), or a list of images of any shapes and
        dtypes that :func:`denoise` takes. A dask array is denoised lazily:
        the result is a dask array of its shape and dtype, each chunk of
        whole images (the stack is rechunked to whole images when it is
        not) denoised when it is computed, so that a stack larger than
        memory streams from storage to storage, e.g.
        ``denoise_stack(da.from_zarr(source)).to_zarr(target)``.
    lam : "auto", float, ndarray or sequence, optional
        One Lambda (number or map) for every image, a stack of maps of the
        stack's shape (a dask array for a dask stack), or a list with one
        entry per image; ``"auto"`` (the default) or None chooses each
        image's own Lambda as :func:`denoise` does.
    neighborhood : optional
        As in :func:`denoise`, the same for every image.
    client : distributed.Client, optional
        Where the tasks of an ndarray or a list run. None uses the active
        client if there is one, else Dask's default local scheduler. A dask
        stack's result runs where it is computed.
    threads : int or None, optional
        Solver threads of each task, as in :func:`denoise`; 1 by default,
        since a worker already runs one task per thread of its own. None
        or 0 takes :func:`denoise`'s default.
    data, sigma, spacing, feature_size, channel_axis, arc_weights : optional
        As in :func:`denoise`, the same for every image (``channel_axis``
        names an axis of each image, not of the stack).

    Returns
    -------
    dask array, ndarray or list of ndarray
        The results in the order of the images: a lazy dask array for a
        dask stack, a stack for an ndarray, a list for a list; the same,
        element for element, as calling :func:`denoise` on each image in a
        loop.

    Examples
    --------
    >>> from distributed import Client
    >>> client = Client("tcp://scheduler.example:8786")
    >>> clean = larch_tvl2.dask.denoise_stack(noisy_stack, 0.05, client=client)
    """
    import dask
    import dask.array as da

    options = {"data": data, "sigma": sigma, "spacing": spacing, "feature_size": feature_size,
               "channel_axis": channel_axis, "arc_weights": arc_weights}
    if isinstance(images, da.Array):
        return _lazy(images, lam, neighborhood, threads, options)
    stack = isinstance(images, np.ndarray)
    items = list(images)
    shapes = [np.shape(item) for item in items]
    lams = _per_image(lam, len(items), shapes)
    if client is not None:
        futures = [client.submit(_one, item, l, neighborhood, threads, options, pure=False)
                   for item, l in zip(items, lams)]
        results = client.gather(futures)
    else:
        tasks = [dask.delayed(_one, pure=False)(item, l, neighborhood, threads, options)
                 for item, l in zip(items, lams)]
        results = list(dask.compute(*tasks))
    if stack:
        return np.stack(results) if results else np.empty_like(images)
    return results


__all__: Sequence[str] = ["denoise_stack"]
