function [lambda, sigma, method] = larch_lambda(f, nbhd, sigma)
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
%   LAMBDA = LARCH_LAMBDA(F) takes the 4-neighbourhood for a 2-D F and the
%   6-neighbourhood for a 3-D one. LAMBDA = LARCH_LAMBDA(F, NBHD, SIGMA)
%   takes SIGMA (grey levels of F, finite and > 0) as the deviation instead
%   of estimating it. [LAMBDA, SIGMA, METHOD] = LARCH_LAMBDA(...) also returns
%   the deviation used and how Lambda was chosen: 'sure', or 'c/sigma' for a
%   constant F.
%
%   Arguments
%     F      logical, uint8 or uint16, 2-D (M x N) or 3-D (M x N x S), M, N >= 2.
%     NBHD   a neighbourhood description as LARCH_U8 takes it, or 4, 8, 6, 26.
%     SIGMA  optional, double, finite and > 0.
%
%   How Lambda is chosen
%     1. The deviation: F's columns are cut in two halves. In each half the
%        7 x 7 patches (of every slice; smaller when F is smaller) give the
%        zero-sum combination of a patch's pixels that the scene leaves
%        least in: the eigenvector of the smallest eigenvalue of their second
%        moments, the mean level projected out. Each half's patches are
%        projected on the other half's combination, and the deviation is the
%        median absolute deviation of the projections (each half's from its
%        own median) divided by 0.6745.
%        Flat regions, ramps and edges do not count, and fine texture (grass)
%        counts less than in any single fixed filter. An F of fewer than 4
%        columns takes the median absolute finest diagonal Haar detail
%        (2 x 2 blocks, 2 x 2 x 2 in a volume) over 0.6745 instead.
%     2. The rule, fitted on photographs: LAMBDA0 = (c / s) * (s0 / s)^a with
%        s the deviation (at least 0.5), s0 20 grey levels of 255 (5140 for
%        uint16, 20/255 for logical), and c, a:
%          4: 0.801, 0.30    8: 1.537, 0.20    6: 1.357, 0.15    26: 4.595, 0.15
%        Another description gets c from its weights: c = S * (the mean of
%        c / S of the two presets of its dimension) with
%        S = sum(weight .* |offset|) / pi in 2-D, / 4 in 3-D, and their mean a.
%     3. Stein's unbiased risk estimate (SURE) chooses near LAMBDA0: three
%        candidates a factor 2 apart (LAMBDA0 and LAMBDA0/2, then LAMBDA0/4
%        or 2*LAMBDA0) are solved with LARCH_U16 on F times a power of two
%        (so that the deviation spans at least 64 levels), on half of F for
%        an image of 4096 pixels or more (the black squares of a board over
%        rows and columns, every slice: 4 x 4 from 65536 pixels on, else
%        2 x 2). LAMBDA is the lowest point of the parabola through their
%        risks in log Lambda, within the candidates' range.
%   The three solves' console reports are not shown.
%
%   See also LARCH_U8, LARCH_U16, LARCH_NEIGHBORHOOD.

if nargin < 1 || ~(islogical(f) || isa(f, 'uint8') || isa(f, 'uint16')) || issparse(f) ...
    || ndims(f) > 3 || size(f, 1) < 2 || size(f, 2) < 2
  error('larch:lambda', 'larch_lambda: F must be a logical, uint8 or uint16 2-D or 3-D image, at least 2 x 2');
end
volume = size(f, 3) > 1;
if nargin < 2 || isempty(nbhd)
  nbhd = 4 + 2 * volume;
end
if isscalar(nbhd)
  nbhd = larch_neighborhood(nbhd);
end
if ~isa(nbhd, 'double') || size(nbhd, 1) ~= 4 + volume
  error('larch:lambda', 'larch_lambda: NBHD must be a description with %d rows for this image, or 4, 8, 6, 26', ...
        4 + volume);
end
if nargin >= 3
  if ~isa(sigma, 'double') || ~isscalar(sigma) || ~(sigma > 0) || ~isfinite(sigma)
    error('larch:lambda', 'larch_lambda: SIGMA must be a finite number > 0');
  end
else
  sigma = noise_deviation(f);
end

if islogical(f)
  levels = 1;
elseif isa(f, 'uint8')
  levels = 255;
else
  levels = 65535;
end
[c, a] = rule_of(nbhd, volume);
s = max(sigma, 0.5);
base = c / s * ((20 / 255) * levels / s) ^ a;
lambda = base;
method = 'c/sigma';
values = double(f);
top = max(values(:));
if top == min(values(:))
  return;  % the result is the input whatever Lambda
end

scale = 1;
while scale < 256 && scale * s < 64 && 2 * scale * top <= 65535
  scale = 2 * scale;
end
tiles = board_tiles(size(f, 1), size(f, 2), size(f, 3));
fine = cell(1, numel(tiles));
for k = 1:numel(tiles)
  t = tiles{k};
  fine{k} = uint16(scale * values(t{1}, t{2}, :));
end
risk = @(l) tiles_risk(fine, l, scale, s, nbhd);

middle = base;
r = zeros(1, 3);
r(2) = risk(base);
r(1) = risk(base / 2);
if r(1) < r(2)
  middle = base / 2;
  r(3) = r(2);
  r(2) = r(1);
  r(1) = risk(middle / 2);
else
  r(3) = risk(base * 2);
end
bend = r(1) - 2 * r(2) + r(3);
if bend > 0
  t = min(max(0.5 * (r(1) - r(3)) / bend, -1), 1);
elseif r(1) < r(2) && r(1) <= r(3)
  t = -1;
elseif r(3) < r(2)
  t = 1;
else
  t = 0;
end
lambda = middle * 2 ^ t;
method = 'sure';
end

function sigma = noise_deviation(f)
% The median absolute deviation (each half from its own median), over
% 0.6745, of each half's 7 x 7 patches projected on the zero-sum combination
% the other half's patches leave least in; the finest diagonal Haar detail
% for images under 4 columns.
v = double(f);
low = min(v(:));
range = max(v(:)) - low;
if range == 0
  sigma = 0;
  return;
end
[rows, cols, slices] = size(v);
half = floor(cols / 2);
k = min([7, rows, half]);
if k < 2
  sigma = haar_deviation(v, range);
  return;
end
v = v - low;
a = struct('x0', 0, 'ny', rows - k + 1, 'nx', half - k + 1, 'nz', slices);
b = struct('x0', half, 'ny', rows - k + 1, 'nx', cols - half - k + 1, 'nz', slices);
from_a = least_combination(v, corners(a, 8192, rows, cols), k);
from_b = least_combination(v, corners(b, 8192, rows, cols), k);
xa = project(v, corners(a, 2 ^ 16, rows, cols), k, from_b);
xb = project(v, corners(b, 2 ^ 16, rows, cols), k, from_a);
sigma = median([abs(xa - median(xa)); abs(xb - median(xb))]) / 0.6744897501960817;
end

function index = corners(l, cap, rows, cols)
% The linear indices of the first pixel of every n-th patch of a half, in
% the order of the pixels, at most cap of them.
positions = l.ny * l.nx * l.nz;
q = (0:max(1, ceil(positions / cap)):positions - 1)';
y = mod(q, l.ny);
x = mod(floor(q / l.ny), l.nx);
z = floor(q / (l.ny * l.nx));
index = 1 + y + rows * (l.x0 + x + cols * z);
end

function w = least_combination(v, index, k)
% The zero-sum combination of the patches' pixels with the least second
% moment: the eigenvector of the smallest eigenvalue, the mean level
% projected out and the ones direction lifted above every other.
d = k * k;
rows = size(v, 1);
p = zeros(numel(index), d);
for dx = 0:k - 1
  for dy = 0:k - 1
    p(:, 1 + dy + k * dx) = v(index + dy + rows * dx);
  end
end
m = p' * p;
r = sum(m, 2);
m = m - r / d - r' / d + sum(r) / (d * d) + (trace(m) + 1) / d;
m = triu(m) + triu(m, 1)';
[vectors, values] = eig(m);
[~, least] = min(diag(values));
w = vectors(:, least);
end

function x = project(v, index, k, w)
% Every listed patch projected on the combination w.
rows = size(v, 1);
x = 0;
for dx = 0:k - 1
  for dy = 0:k - 1
    x = x + w(1 + dy + k * dx) * v(index + dy + rows * dx);
  end
end
end

function sigma = haar_deviation(v, range)
% The median absolute diagonal Haar detail over 0.6745, from a histogram of
% the integer sums, the median interpolated within its bin.
d = v(1:end-1, 1:end-1, :) - v(2:end, 1:end-1, :) - v(1:end-1, 2:end, :) + v(2:end, 2:end, :);
if size(v, 3) > 1
  d = d(:, :, 1:end-1) - d(:, :, 2:end);
  scale = 2 * sqrt(2);
  bins = 4 * range + 1;
else
  scale = 2;
  bins = 2 * range + 1;
end
counts = accumarray(abs(d(:)) + 1, 1, [bins, 1]);
half = 0.5 * numel(d);
if counts(1) >= half
  sigma = 0;
  return;
end
below = cumsum(counts);
bin = find(below >= half, 1);
median = (bin - 1) - 0.5 + (half - below(bin - 1)) / counts(bin);
sigma = median / (scale * 0.6744897501960817);
end

function [c, a] = rule_of(nbhd, volume)
% The fitted c and alpha of a preset, or the rule for another description.
if volume
  presets = [6, 26];
  fitted = [1.357, 0.15; 4.595, 0.15];
else
  presets = [4, 8];
  fitted = [0.801, 0.30; 1.537, 0.20];
end
ratio = 0;
for k = 1:2
  preset = larch_neighborhood(presets(k));
  if same_columns(nbhd, preset)
    c = fitted(k, 1);
    a = fitted(k, 2);
    return;
  end
  ratio = ratio + fitted(k, 1) / edge_scale(preset, volume);
end
c = ratio * (edge_scale(nbhd, volume) / 2);
a = (fitted(1, 2) + fitted(2, 2)) / 2;
end

function s = edge_scale(nbhd, volume)
offsets = nbhd(3:end, :);
s = 0;
for k = 1:size(nbhd, 2)
  s = s + nbhd(2, k) * sqrt(sum(offsets(:, k) .^ 2));
end
if volume
  s = s / 4;
else
  s = s / pi;
end
end

function same = same_columns(a, b)
same = false;
if size(a, 2) ~= size(b, 2)
  return;
end
ka = sortrows([a(3:end, :); a(2, :)]');
kb = sortrows([b(3:end, :); b(2, :)]');
offsets = size(ka, 2) - 1;
same = isequal(ka(:, 1:offsets), kb(:, 1:offsets)) ...
       && all(abs(ka(:, end) - kb(:, end)) <= 1e-9 * (1 + kb(:, end)));
end

function tiles = board_tiles(rows, cols, slices)
% The whole image, or the black squares of a 4 x 4 board (2 x 2 for 4096
% to 65535 pixels) as row ranges and column ranges.
n = rows * cols * slices;
if n >= 65536 && rows >= 16 && cols >= 16
  side = 4;
elseif n >= 4096 && rows >= 8 && cols >= 8
  side = 2;
else
  tiles = {{1:rows, 1:cols}};
  return;
end
edge = @(i, extent) floor(i * extent / side);
tiles = {};
for i = 0:side - 1
  for j = mod(i, 2):2:side - 1
    tiles{end + 1} = {edge(i, rows) + 1:edge(i + 1, rows), edge(j, cols) + 1:edge(j + 1, cols)};
  end
end
end

function total = tiles_risk(fine, lambda, scale, sigma, nbhd)
% SURE of the candidate lambda, summed over the tiles (pixels on the fine grid).
total = 0;
variance = sigma * sigma;
for k = 1:numel(fine)
  g = fine{k};
  evalc('u = larch_u16(g, lambda / scale, nbhd);');
  residual = sum((double(u(:)) - double(g(:))) .^ 2);
  total = total + (residual / (scale * scale) - numel(g) * variance ...
                   + 2 * variance * equal_regions(u, nbhd));
end
end

function count = equal_regions(u, nbhd)
% Regions of equal value connected along the columns of positive weight:
% labels fall to the least index of their region (with pointer jumping).
[rows, cols, slices] = size(u);
n = numel(u);
from = [];
to = [];
for k = 1:size(nbhd, 2)
  if ~(nbhd(2, k) > 0)
    continue;
  end
  d = [nbhd(3:end, k); 0; 0];
  ys = max(1, 1 - d(1)):min(rows, rows - d(1));
  xs = max(1, 1 - d(2)):min(cols, cols - d(2));
  zs = max(1, 1 - d(3)):min(slices, slices - d(3));
  if isempty(ys) || isempty(xs) || isempty(zs)
    continue;
  end
  [y, x, z] = ndgrid(ys, xs, zs);
  p = y(:) + rows * (x(:) - 1) + rows * cols * (z(:) - 1);
  q = p + d(1) + rows * d(2) + rows * cols * d(3);
  keep = u(p) == u(q);
  from = [from; p(keep)];
  to = [to; q(keep)];
end
labels = (1:n)';
while true
  least = min(labels(from), labels(to));
  next = min(labels, accumarray([from; to], [least; least], [n, 1], @min, n + 1));
  next = next(next);
  if isequal(next, labels)
    break;
  end
  labels = next;
end
count = sum(labels == (1:n)');
end
