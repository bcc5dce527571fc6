function [lambda, sigma, method] = larch_lambda(f, nbhd, varargin)
%LARCH_LAMBDA  A Lambda for the Larch plug-ins chosen from the image itself.
%   LAMBDA = LARCH_LAMBDA(F, NBHD) estimates the standard deviation of the
%   noise in F and returns the Lambda to denoise F with, for the
%   neighbourhood NBHD: a description matrix, or 4, 8 (2-D) or 6, 26 (3-D)
%   for LARCH_NEIGHBORHOOD's. It is the Lambda the command-line tool
%   chooses for the same image without --lambda, so
%
%     u = larch_u8(f, larch_lambda(f, 8), larch_neighborhood(8));
%
%   denoises f as `larch denoise in.png out.png --nbhd 8` does.
%
%   LAMBDA = LARCH_LAMBDA(F) takes the 4-neighbourhood for a 2-D F and for an
%   M x N x 3 F (a colour image), the 6-neighbourhood for another 3-D F.
%   LAMBDA = LARCH_LAMBDA(F, NBHD, SIGMA) takes SIGMA (grey levels of F,
%   finite and > 0) as the deviation instead of estimating it.
%   LAMBDA = LARCH_LAMBDA(F, NBHD, ..., 'spacing', STEPS) chooses for the
%   voxel spacing STEPS ([ROW COLUMN] for an image or each plane, [ROW
%   COLUMN PAGE] for a volume), as LARCH_DENOISE's 'spacing' and the tool's
%   --spacing do. [LAMBDA, SIGMA, METHOD] = LARCH_LAMBDA(...) also returns
%   the deviation used and how Lambda was chosen: 'sure', or 'c/sigma' for a
%   constant F.
%
%   A 2-D NBHD (4, 8 or a 4-row description) on an M x N x S F chooses for
%   each plane F(:,:,k) on its own, as LARCH_DENOISE solves them: LAMBDA and
%   SIGMA are 1 x S, METHOD a 1 x S cell of strings.
%
%   Arguments
%     F      logical, uint8 or uint16, 2-D (M x N) or 3-D (M x N x S), M, N >= 2
%            (LARCH_DENOISE chooses for the other classes).
%     NBHD   a neighbourhood description as LARCH_U8 takes it, or 4, 8, 6, 26.
%     SIGMA  optional, double, finite and > 0.
%
%   How Lambda is chosen (the same code as the command-line tool's)
%     1. The deviation, unless SIGMA gives it: from the combination of the
%        pixels of 7 x 7 patches that the scene leaves least in, found on
%        one half of F's columns and measured on the other (median absolute
%        deviation over 0.6745); flat regions, ramps and edges do not count.
%     2. A rule fitted on photographs for the neighbourhood gives a first
%        Lambda, about c / sigma.
%     3. Stein's unbiased risk estimate (SURE) of three candidates a factor 2
%        apart near it (three solves, of half of F from 4096 pixels on)
%        puts LAMBDA where a parabola through the risks is lowest.
%   Nothing is printed.
%
%   See also LARCH_DENOISE, LARCH_U8, LARCH_U16, LARCH_NEIGHBORHOOD.

if nargin < 1 || ~(islogical(f) || isa(f, 'uint8') || isa(f, 'uint16')) || issparse(f) ...
    || ndims(f) > 3 || size(f, 1) < 2 || size(f, 2) < 2
  error('larch:lambda', 'larch_lambda: F must be a logical, uint8 or uint16 2-D or 3-D image, at least 2 x 2');
end
if nargin < 2
  nbhd = [];
end
[nbhd, planes] = larch_layout(f, nbhd, 'larch_lambda', 'larch:lambda');
how = 'auto';
sigma = 0;
k = 1;
if numel(varargin) >= 1 && ~ischar(varargin{1})
  sigma = varargin{1};
  if ~isa(sigma, 'double') || ~isscalar(sigma) || ~(sigma > 0) || ~isfinite(sigma)
    error('larch:lambda', 'larch_lambda: SIGMA must be a finite number > 0');
  end
  how = 'sigma';
  k = 2;
end
spacing = [];
for k = k:2:numel(varargin)
  if ~strcmp(varargin{k}, 'spacing') || k == numel(varargin)
    error('larch:lambda', 'larch_lambda: after SIGMA the only option is ''spacing'', STEPS');
  end
  spacing = larch_spacing(varargin{k + 1}, 'larch_lambda', 'larch:lambda');
end

try
  if ~planes
    [lambda, sigma, method] = larch_run('lambda', f, nbhd, how, sigma, 0, spacing);
    return;
  end
  count = size(f, 3);
  lambda = zeros(1, count);
  deviation = zeros(1, count);
  method = cell(1, count);
  for k = 1:count
    [lambda(k), deviation(k), method{k}] = larch_run('lambda', f(:, :, k), nbhd, how, sigma, 0, spacing);
  end
  sigma = deviation;
catch failure
  % The core's refusals (a spacing of the wrong length or value) in this
  % function's name.
  if strcmp(failure.identifier, 'larch:denoise')
    error('larch:lambda', 'larch_lambda: %s', failure.message);
  end
  rethrow(failure);
end
end
