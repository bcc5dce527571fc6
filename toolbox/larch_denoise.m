function [u, lambda, sigma] = larch_denoise(f, varargin)
%LARCH_DENOISE  Exact TV_L2 denoising of an image of any class, in one call.
%   U = LARCH_DENOISE(F) returns the image U that minimises
%
%     E(U) = sum over arcs p->q of  w * max(U(p) - U(q), 0)
%          + sum over pixels p of  LAMBDA(p) * (U(p) - F(p))^2
%
%   over the images whose values lie between min(F(:)) and max(F(:)), with
%   Lambda chosen from F itself, as LARCH_LAMBDA and the command-line tool
%   choose it. Where several images attain the minimum, U is the pointwise
%   smallest of them. U has F's class and size. F's class picks the solver
%   (that of LARCH_BIN, LARCH_U8 or LARCH_U16, or their _MAP variants for a
%   map, on F's levels), and nothing is printed.
%
%   U = LARCH_DENOISE(F, LAMBDA) takes LAMBDA: a number (finite, > 0), a
%   map of F's size (one Lambda per pixel, finite, >= 0), or 'auto' or []
%   for the automatic choice. U = LARCH_DENOISE(F, LAMBDA, NBHD) takes the
%   neighbourhood NBHD: 4 or 8 (2-D), 6 or 26 (3-D) for LARCH_NEIGHBORHOOD's
%   descriptions, or a description matrix as LARCH_U8 takes it.
%   [U, LAMBDA, SIGMA] = LARCH_DENOISE(...) also returns the Lambda used and
%   the noise deviation it was chosen for (NaN when Lambda was not chosen
%   from a deviation); one of each per plane when the planes are solved each
%   on its own.
%
%   Options, after the arguments above, as name and value:
%     'sigma'     the noise deviation, in F's units (grey levels for integer
%                 classes), used instead of the estimate; with automatic
%                 Lambda only.
%     'weight'    scikit-image's TV weight (intensities scaled as
%                 img_as_float scales F's class), turned into Lambda as the
%                 tool's --weight does; instead of LAMBDA.
%     'threads'   solver threads: 0 (the default) takes LARCH_THREADS from
%                 the environment, else the cores this process may use. U
%                 does not depend on it.
%     'progress'  true prints a line as each step of the job is done: with
%                 automatic Lambda the noise estimate and each of the risk
%                 estimate's three candidates (and the chosen Lambda), then
%                 each depth of the threshold tree.
%     'spacing'   the voxel spacing, one step per dimension of what is
%                 solved ([ROW COLUMN] for an image or each plane, [ROW
%                 COLUMN PAGE] for a volume), each finite and > 0, as the
%                 tool's --spacing: a column of offset o weighs
%                 w * norm(o) / norm(o .* spacing), 1/h along an axis of step
%                 h; Lambda keeps its meaning and the automatic Lambda allows
%                 for it.
%     'data'      the data term: 'l2' (the default) the square above, 'l1'
%                 LAMBDA(p) * abs(U(p) - F(p)) (TV-L1), which removes impulse
%                 noise and keeps the contrast of what it keeps: a feature
%                 goes or stays whole, by its size. 'l1' needs LAMBDA (a
%                 number or a map); on a double or single grid its Lambda is
%                 the solver's as it is, since both terms scale with s.
%     'arc_weights'  a weight for every arc, in place of its column's:
%                 a double array of the size of what is solved (F, or one
%                 plane of F when the planes are solved one by one, each
%                 taking the same weights) with one more dimension, one
%                 slice per column of the description, W(i, j, k) (or
%                 W(i, j, l, k) for a volume) the weight of column k's arc
%                 out of pixel (i, j[, l]). Finite and >= 0 (0 removes the
%                 arc); entries whose arc leaves the image are unused. Needs
%                 LAMBDA: the automatic Lambda is fitted to the columns' own
%                 weights. Weights from a guide image keep its edges.
%
%   Classes
%     logical, uint8, uint16   solved on their own levels, as LARCH_BIN,
%                              LARCH_U8, LARCH_U16 and their _MAP variants.
%     other integer classes    shifted onto 16-bit levels (by their minimum
%                              when they do not fit 0..65535) and back;
%                              F must span at most 65535 levels.
%     double, single           solved on a grid of 65536 levels spanning
%                              [min(F(:)), max(F(:))], of step
%                              s = (max - min) / 65535: F is rounded to the
%                              grid (ties to even) and U is the exact
%                              minimiser among images on the grid, within s
%                              of the continuous one. Lambda is in F's
%                              units (the solver's Lambda is LAMBDA * s);
%                              F must be finite.
%
%   Planes and volumes. The neighbourhood decides: a 2-D one (4, 8 or a
%   4-row description) on an M x N x S array solves each plane F(:,:,k) on
%   its own, with its own automatic Lambda, as S separate calls would, the
%   planes side by side on the threads (one after another with 'progress');
%   a 3-D one (6, 26 or a 5-row description) solves the volume. Without NBHD
%   an M x N x 3 array is a colour image (each channel with the
%   4-neighbourhood), every other M x N x S array a volume (the
%   6-neighbourhood), and a 2-D image takes the 4-neighbourhood.
%
%   Example: a colour photograph, channel by channel, Lambda chosen per
%   channel:
%
%     rgb = imread('photo.png');
%     [u, lambda] = larch_denoise(rgb, 'auto', 8);
%     imshow([rgb, u]);
%
%   and a double image in [0, 1] whose noise deviation is known:
%
%     u = larch_denoise(im2double(gray), [], 8, 'sigma', 0.08, 'progress', true);
%
%   Errors: a wrong argument raises an error naming it (identifier
%   'larch:denoise'); when memory runs out the error says which allocation
%   failed (identifier 'larch:outOfMemory'). Both leave U undefined, and so
%   does Ctrl-C, which stops the call (the automatic Lambda included).
%
%   See also LARCH_LAMBDA, LARCH_NEIGHBORHOOD, LARCH_U8, LARCH_BUILD.

who = 'larch_denoise';
id = 'larch:denoise';
if nargin < 1 || ~(isnumeric(f) || islogical(f)) || ~isreal(f) || issparse(f) || ndims(f) > 3 ...
    || size(f, 1) < 2 || size(f, 2) < 2 || isempty(f)
  error(id, '%s: F must be a full real numeric or logical 2-D or 3-D image, at least 2 x 2', who);
end

% LAMBDA and NBHD by position ('auto' included), then options by name.
given = {[], []};
k = 1;
while k <= numel(varargin) && k <= 2 && ~(ischar(varargin{k}) && ~(k == 1 && strcmpi(varargin{k}, 'auto')))
  given{k} = varargin{k};
  k = k + 1;
end
[lam, nbhd] = given{:};
sigma_given = [];
weight = [];
threads = 0;
progress = false;
data = 'l2';
arc_weights = [];
spacing = [];
for k = k:2:numel(varargin)
  name = varargin{k};
  if ~ischar(name)
    error(id, '%s: options are names followed by values; argument %d is not a name', who, k + 1);
  end
  if k == numel(varargin)
    error(id, '%s: the option ''%s'' needs a value', who, name);
  end
  value = varargin{k + 1};
  switch lower(name)
    case 'sigma'
      sigma_given = positive(value, 'sigma', who, id);
    case 'weight'
      weight = positive(value, 'weight', who, id);
    case 'threads'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value >= 0) ...
          || value ~= fix(value) || ~isfinite(value)
        error(id, '%s: ''threads'' must be a whole number >= 0 (0: the default)', who);
      end
      threads = double(value);
    case 'progress'
      if ~(islogical(value) || (isnumeric(value) && isreal(value) && ~isnan(value))) || ~isscalar(value)
        error(id, '%s: ''progress'' must be true or false', who);
      end
      progress = logical(value);
    case 'data'
      if ~ischar(value) || ~any(strcmp(value, {'l2', 'l1'}))
        error(id, '%s: ''data'' must be ''l2'' or ''l1''', who);
      end
      data = value;
    case 'arc_weights'
      if ~isnumeric(value) || ~isreal(value) || issparse(value) || isempty(value)
        error(id, '%s: ''arc_weights'' must be a full real numeric array', who);
      end
      arc_weights = double(value);
    case 'spacing'
      spacing = larch_spacing(value, who, id);
    otherwise
      error(id, '%s: unknown option ''%s'' (sigma, weight, threads, progress, data, arc_weights, spacing)', who, name);
  end
end

automatic = isempty(lam) || (ischar(lam) && strcmpi(lam, 'auto'));
if automatic && strcmp(data, 'l1')
  error(id, '%s: ''data'' ''l1'' needs LAMBDA (a number or a map): the automatic Lambda is fitted to the square', who);
end
if automatic && ~isempty(arc_weights)
  error(id, '%s: ''arc_weights'' needs LAMBDA (a number or a map): the automatic Lambda is fitted to the columns'' own weights', who);
end
if ~automatic
  if ~isnumeric(lam) || ~isreal(lam) || issparse(lam)
    error(id, '%s: LAMBDA must be ''auto'', a number or a map of F''s size', who);
  end
  lam = double(lam);
  if isscalar(lam)
    if ~(lam > 0) || ~isfinite(lam)
      error(id, '%s: LAMBDA must be finite and > 0', who);
    end
  elseif ~isequal(size(lam), size(f))
    error(id, '%s: a LAMBDA map must have F''s size, %s, not %s', who, mat2str(size(f)), ...
          mat2str(size(lam)));
  elseif ~all(isfinite(lam(:))) || any(lam(:) < 0)
    error(id, '%s: a LAMBDA map must hold finite values >= 0', who);
  end
  if ~isempty(sigma_given) || ~isempty(weight)
    error(id, '%s: ''sigma'' and ''weight'' choose Lambda: give them without LAMBDA (or with ''auto'')', who);
  end
elseif ~isempty(sigma_given) && ~isempty(weight)
  error(id, '%s: give ''sigma'' or ''weight'', not both', who);
end
[nbhd, planes] = larch_layout(f, nbhd, who, id);
if ~isempty(arc_weights)
  solved = size(f);
  if planes
    solved = solved(1:2);
  end
  expected = [solved, size(nbhd, 2)];
  got = size(arc_weights);
  got(end + 1:numel(expected)) = 1;
  if ~isequal(got, expected)
    error(id, '%s: ''arc_weights'' must have size %s (the image solved, then one per column), not %s', ...
          who, mat2str(expected), mat2str(size(arc_weights)));
  end
end

if planes && ~progress
  % The planes side by side on the threads, each as one call below would
  % solve it; with progress they go one by one, so that their lines come in
  % order.
  how = {'given', lam, 0};
  if automatic && ~isempty(weight)
    how = {'weight', [], weight};
  elseif automatic && ~isempty(sigma_given)
    how = {'sigma', [], sigma_given};
  elseif automatic
    how = {'auto', [], 0};
  end
  [u, lambda, sigma] = larch_run('planes', f, how{2}, nbhd, how{1}, how{3}, threads, data, arc_weights, spacing);
  if ~automatic && ~isscalar(lam)
    lambda = lam;
  end
  return;
end
if planes
  count = size(f, 3);
else
  count = 1;
end
u = f;
lambda = zeros(1, count);
sigma = NaN(1, count);
for c = 1:count
  if planes
    plane = f(:, :, c);
  else
    plane = f;
  end
  if progress && count > 1
    fprintf('%s: plane %d of %d\n', who, c, count);
  end
  if automatic
    if ~isempty(weight)
      lambda(c) = larch_run('lambda', plane, nbhd, 'weight', weight, threads, spacing);
    elseif ~isempty(sigma_given)
      [lambda(c), sigma(c), method] = larch_run('lambda', plane, nbhd, 'sigma', sigma_given, threads, spacing, progress);
    else
      [lambda(c), sigma(c), method] = larch_run('lambda', plane, nbhd, 'auto', 0, threads, spacing, progress);
    end
    if progress
      if isnan(sigma(c))
        fprintf('%s: Lambda %.6g from weight %g\n', who, lambda(c), weight);
      else
        fprintf('%s: noise sigma %.6g, Lambda %.6g (%s)\n', who, sigma(c), lambda(c), method);
      end
    end
    l = lambda(c);
  elseif isscalar(lam)
    l = lam;
    lambda(c) = lam;
  elseif planes
    l = lam(:, :, c);
  else
    l = lam;
  end
  result = larch_run('solve', plane, l, nbhd, threads, progress, data, arc_weights, spacing);
  if planes
    u(:, :, c) = result;
  else
    u = result;
  end
end
if ~automatic && ~isscalar(lam)
  lambda = lam;
end
end

function value = positive(value, name, who, id)
if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value > 0) || ~isfinite(value)
  error(id, '%s: ''%s'' must be a finite number > 0', who, name);
end
value = double(value);
end
