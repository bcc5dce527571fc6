function test_exact()
% The six plug-ins called from Octave, their results checked for class, shape
% and values against references that do not use the plug-ins:
%  - tiny 2-D and 3-D images, every candidate image enumerated (lt_minimiser);
%  - larger full-range images whose minimiser is known from the energy:
%    the input itself when Lambda outweighs every pixel's arcs, and the best
%    constant image when Lambda is so small that any edge costs more than
%    the whole fidelity term of that constant;
%  - for the map plug-ins, a free half joined to a held half by weights far
%    below 1e-5, at scales from 1e-8 to 1e8.
% Lambdas and weights are dyadic, so every energy is exact in double.
rand('state', 20261222);
plugins = lt_plugins();
for p = plugins
  enumerated(p);
  identity(p);
  constant(p);
  if p.map
    half_held(p);
  end
end
end

function enumerated(p)
dyadic = [0.25 0.5 1 3];
if strcmp(p.cls, 'logical')
  base = 0;
  levels = 2;
  volume = [2 3 2];
else
  base = p.top - 3;  % the top four levels, so that the high bits of the output count
  levels = 4;
  volume = [2 2 2];
end
cases = {[2 3], larch_neighborhood(8)
         [3 2], larch_neighborhood(4)
         [2 3], larch_neighborhood(4)
         volume, larch_neighborhood(6)
         volume, larch_neighborhood(26)};
for k = 1:rows(cases)
  sz = cases{k, 1};
  nbhd = cases{k, 2};
  nbhd(2, :) = dyadic(randi(4, 1, columns(nbhd)));  % a column and its negation may differ
  values = base + randi(levels, sz) - 1;
  while all(values(:) == values(1))
    values = base + randi(levels, sz) - 1;
  end
  if p.map
    choices = [0 dyadic];
    lambda = choices(randi(5, sz));
  else
    lambda = dyadic(randi(4));
  end
  f = lt_image(p, values);
  [expected, emin] = lt_minimiser(values, lambda, nbhd);
  u = quiet(p, f, lambda, nbhd);
  what = sprintf('%s, enumerated case %d (%s)', p.name, k, mat2str(sz));
  check(u, p, sz, expected, what);
  assert(lt_energy(double(u(:))', values, lambda, nbhd) == emin, '%s: not a minimiser', what);
end
end

% Lambda(p) above the total weight of p's arcs, in and out: moving any set
% of pixels by d costs at least sum |d| * (Lambda - that weight) > 0, so the
% input is the only minimiser.
function identity(p)
cases = {[40 30], larch_neighborhood(8), 16
         [12 10 8], larch_neighborhood(26), 64};
for k = 1:rows(cases)
  [sz, nbhd, floor_] = cases{k, :};
  values = randi([0 p.top], sz);
  values(1) = 0;
  values(2) = p.top;
  lambda = lt_lambda(p, floor_ * 2 .^ randi([0 1], sz), sz);
  u = quiet(p, lt_image(p, values), lambda, nbhd);
  check(u, p, sz, values, sprintf('%s, identity case %d', p.name, k));
end
end

% With every arc weight at least 1 and a connected neighbourhood, an image
% that is not constant has energy >= 1; a constant c has energy
% sum Lambda(p) (c - f(p))^2. Lambda is chosen so that this stays below 1 for
% the best constant, which then is the minimiser: the level nearest the
% (Lambda-weighted) mean, the lower one on a tie. The flow tolerance follows
% the smallest Lambda down, so the map plug-ins' images span the whole range
% as the scalar ones' do, their Lambdas far below 1e-5.
function constant(p)
cases = {[10 12], larch_neighborhood(4)
         [4 5 6], larch_neighborhood(6)};
for k = 1:rows(cases)
  [sz, nbhd] = cases{k, :};
  lo = 0;
  hi = p.top;
  if p.map
    relative = 2 .^ randi([0 1], sz);
  else
    relative = ones(sz);
  end
  values = randi([lo hi], sz);
  values(1) = lo;
  values(2) = hi;
  mean_ = sum(relative(:) .* values(:)) / sum(relative(:));
  best = ceil(mean_ - 0.5);
  fidelity = sum(relative(:) .* (best - values(:)) .^ 2);
  scale = 2 ^ floor(log2(0.5 / fidelity));
  lambda = lt_lambda(p, scale * relative, sz);
  u = quiet(p, lt_image(p, values), lambda, nbhd);
  check(u, p, sz, repmat(best, sz), sprintf('%s, constant case %d', p.name, k));
end
end

% An 8 x 8 image whose left half is held (Lambda 1) at one level and whose
% right half is free (Lambda 0), joined by the 4-neighbourhood at weight
% 5e-6: the only minimiser is the held level everywhere. Were the weights
% taken for no arcs, the free half would drop to its lowest level.
function half_held(p)
held = min(100, p.top);
values = repmat(held, 8, 8);
values(:, 5:8) = mod(reshape(0:31, 8, 4) * 37, p.top + 1);
values(1, 8) = 0;
for scale = [1e-8 1e-4 1 1e4 1e8]
  lambda = scale * [ones(8, 4) zeros(8, 4)];
  nbhd = larch_neighborhood(4);
  nbhd(2, :) = 5e-6 * scale;
  u = quiet(p, lt_image(p, values), lambda, nbhd);
  check(u, p, [8 8], repmat(held, 8, 8), sprintf('%s, half held at scale %g', p.name, scale));
end
end

function u = quiet(p, f, lambda, nbhd)
evalc('u = p.fn(f, lambda, nbhd);');
end

function check(u, p, sz, expected, what)
assert(strcmp(class(u), p.cls), '%s: class %s, expected %s', what, class(u), p.cls);
assert(isequal(size(u), sz), '%s: size %s, expected %s', what, mat2str(size(u)), mat2str(sz));
assert(isequal(double(u), double(expected)), '%s: wrong values\n got      %s\n expected %s', ...
       what, mat2str(double(u(:)')), mat2str(double(expected(:)')));
end
