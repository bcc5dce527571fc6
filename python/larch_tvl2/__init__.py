"""Larch: exact total-variation denoising of numpy images.

:func:`denoise` computes the exact minimiser of the TV_L2 energy of a 2-D or
3-D image by parametric maximum flow, the same minimiser as the Larch
plug-ins; :func:`denoise_tv` takes scikit-image's ``weight`` instead of
Lambda; :func:`estimate_sigma` is the noise estimate of the automatic
Lambda; ``larch_tvl2.dask.denoise_stack`` denoises many images through Dask.
"""
from ._checks import ChannelAxisWarning, UnitsWarning
from ._denoise import GRID_LEVELS, Stats, denoise, estimate_sigma, neighborhood
from ._tv import denoise_tv, lambda_from_weight, tv_neighborhood

from ._larch import __version__  # the build's, from its CMake project version
__all__ = ["denoise", "denoise_tv", "estimate_sigma", "lambda_from_weight", "neighborhood",
           "tv_neighborhood", "Stats", "GRID_LEVELS", "ChannelAxisWarning", "UnitsWarning"]
