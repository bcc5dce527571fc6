function [u, emin] = lt_minimiser(f, lambda, nbhd, data, arc_weights)
% The pointwise smallest minimiser of the TV_L2 energy for the image F, by
% trying every image with values from min(F) to max(F): shaped like F, as
% doubles. For tiny images only (levels ^ pixels candidates). DATA 'l1'
% takes the TV_L1 energy instead; ARC_WEIGHTS, when given, as lt_energy
% takes them.
if nargin < 4
  data = 'l2';
end
lo = double(min(f(:)));
hi = double(max(f(:)));
levels = hi - lo + 1;
pixels = numel(f);
count = levels ^ pixels;
assert(count <= 2e5, 'lt_minimiser: %d candidates are too many', count);
U = lo + mod(floor((0:count - 1)' ./ levels .^ (0:pixels - 1)), levels);
if nargin > 4
  energy = @(V) lt_energy(V, f, lambda, nbhd, data, arc_weights);
else
  energy = @(V) lt_energy(V, f, lambda, nbhd, data);
end
e = energy(U);
emin = min(e);
u = min(U(e == emin, :), [], 1);
% The minimisers are closed under the pointwise minimum; if that failed the
% reference itself would be wrong.
assert(energy(u) == emin, 'lt_minimiser: pointwise minimum is no minimiser');
u = reshape(u, size(f));
end
