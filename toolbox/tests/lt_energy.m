function e = lt_energy(U, f, lambda, nbhd, data, arc_weights)
% The TV_L2 energy of every row of U (one candidate image per row, pixels in
% column-major order) for the image F:
%
%   E(u) = sum over arcs (p -> q) of w * max(u(p) - u(q), 0)
%        + sum over pixels p of lambda(p) * (u(p) - f(p))^2,
%
% one arc from p to q = p + offset for every column of NBHD whose offset
% stays inside the image. LAMBDA is a scalar or one value per pixel. DATA
% 'l1' puts abs(u(p) - f(p)) in place of the square. ARC_WEIGHTS, when given,
% holds every arc's weight in place of its column's: F's size and then one
% slice per column.
sz = size(f);
sz(end + 1:3) = 1;
[r, c, s] = ndgrid(1:sz(1), 1:sz(2), 1:sz(3));
tails = [];
heads = [];
weights = [];
for k = 1:size(nbhd, 2)
  d = nbhd(3:end, k)';
  d(end + 1:3) = 0;
  nr = r + d(1);
  nc = c + d(2);
  ns = s + d(3);
  inside = nr >= 1 & nr <= sz(1) & nc >= 1 & nc <= sz(2) & ns >= 1 & ns <= sz(3);
  tails = [tails; sub2ind(sz, r(inside), c(inside), s(inside))];
  heads = [heads; sub2ind(sz, nr(inside), nc(inside), ns(inside))];
  if nargin > 5
    from = sub2ind(sz, r(inside), c(inside), s(inside));
    weights = [weights; arc_weights(from + prod(sz) * (k - 1))];
  else
    weights = [weights; repmat(nbhd(2, k), nnz(inside), 1)];
  end
end
f = double(f(:))';
lambda = double(lambda(:))';
if isscalar(lambda)
  lambda = repmat(lambda, 1, numel(f));
end
U = double(U);
if nargin > 4 && strcmp(data, 'l1')
  misfit = abs(U - f);
else
  misfit = (U - f) .^ 2;
end
e = max(U(:, tails) - U(:, heads), 0) * weights + misfit * lambda';
end
