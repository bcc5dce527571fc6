function test_larch_denoise()
% larch_denoise against the plug-ins called directly, for every class; a
% colour image and a stack of planes against one call per plane; the
% automatic Lambda and the output against the command-line tool on the same
% file; the progress lines; bad arguments as Octave errors; the spacing.
same_as_plugins();
planes();
like_the_tool();
progress();
absolute_data_term();
arc_weights();
argument_errors();
spacing_errors();
end

% Each class through larch_denoise and through the plug-in that solves its
% levels: the levels the class maps to (shift, float grid) are made here
% independently, the Lambda scaled as the grid step says.
function same_as_plugins()
base = mod(magic(9), 7);
[x, y] = meshgrid(1:12, 1:10);
ramp = 3 * x + 5 * y + mod(x .* y, 4);
map = 0.25 * (1 + mod(magic(9), 4));
grid_map = 0.002 * (1 + mod(x + 2 * y, 3));
% Values half-way between grid levels: the grid rounds them to the even one.
ties = [0, 3, 5, 7; 9, 11, 131070, 1];
% class, values, Lambda (number or map), plug-in, shift of the levels
cases = {'logical', base > 3,       0.5,  'larch_bin',     0
         'logical', base > 2,       map,  'larch_bin_map', 0
         'uint8',   30 * base,      0.02, 'larch_u8',      0
         'uint8',   base + 200,     map,  'larch_u8_map',  0
         'uint16',  9000 * base,    1e-4, 'larch_u16',     0
         'uint16',  base + 60000,   map,  'larch_u16_map', 0
         'int8',    ramp - 60,      0.05, 'larch_u16',     -60 + min(ramp(:))
         'int8',    3 * ramp - 140, 0.05, 'larch_u16',     -140 + 3 * min(ramp(:))
         'int16',   100 * ramp,     map0(size(ramp)), 'larch_u16_map', 0
         'int16',   700 * ramp - 3e4, 1e-4, 'larch_u16',   -3e4 + 700 * min(ramp(:))
         'int16',   ramp - 300,     0.05, 'larch_u16',     -300 + min(ramp(:))
         'int32',   500 * ramp + 1e5, 3e-4, 'larch_u16',   1e5 + 500 * min(ramp(:))
         'uint32',  ramp,           0.05, 'larch_u16',     0
         'int64',   -ramp,          0.05, 'larch_u16',     -max(ramp(:))
         'uint64',  ramp + 4e9,     0.05, 'larch_u16',     4e9 + min(ramp(:))
         'double',  ramp / 50 - 1,  20,   'larch_u16',     NaN
         'single',  ramp / 50,      20,   'larch_u16',     NaN
         'double',  ties,           1e-3, 'larch_u16',     NaN
         'double',  65535 * (ramp - 8) / 81, grid_map, 'larch_u16_map', NaN};  % step 1
for k = 1:rows(cases)
  [cls, values, lambda, plugin, origin] = cases{k, :};
  f = cast(values, cls);
  if strcmp(cls, 'logical')
    f = logical(values);
  end
  nbhd = larch_neighborhood(8);
  if isnan(origin)
    % The float grid: 65536 levels from min to max, ties to even.
    low = double(min(f(:)));
    high = double(max(f(:)));
    step = (high - low) / 65535;
    t = (double(f) - low) / step;
    g = round(t);
    tie = abs(t - fix(t)) == 0.5;
    g(tie) = 2 * round(t(tie) / 2);
    evalc('levels = feval(plugin, uint16(g), lambda * step, nbhd);');
    expected = cast(min(low + double(levels) * step, high), cls);
  elseif any(strcmp(cls, {'logical', 'uint8', 'uint16'}))
    evalc('expected = feval(plugin, f, lambda, nbhd);');
  else
    evalc('levels = feval(plugin, uint16(double(f) - origin), lambda, nbhd);');
    expected = cast(double(levels) + origin, cls);
  end
  [u, used, sigma] = larch_denoise(f, lambda, 8);
  assert(strcmp(class(u), cls) && isequal(size(u), size(f)), 'case %d (%s): class %s, size %s', ...
         k, cls, class(u), mat2str(size(u)));
  assert(isequal(u, expected), 'case %d (%s): differs from %s', k, cls, plugin);
  assert(isequal(used, lambda) && isnan(sigma), 'case %d (%s): Lambda or sigma returned wrong', k, cls);
  assert(isequal(larch_denoise(f, lambda, nbhd, 'threads', 3), u), ...
         'case %d (%s): three threads give another result', k, cls);
end

% The automatic Lambda is larch_lambda's on the samples it is chosen on (the
% class's own, the tool's offset-binary ones for int8 and int16, the grid's
% levels for floats), in the image's units; the result is the plug-in's at
% that Lambda.
randn('state', 5);
noisy = 2000 + 300 * randn(40, 30);
n8 = uint8(min(max(noisy / 10, 0), 255));
i16 = int16(noisy - 2500);
u32 = uint32(noisy + 1e5);
% image, its samples for larch_lambda, their step in the image's units, sigma given
cases = {uint16(noisy),            uint16(noisy),                        1,   []
         i16,                      uint16(double(i16) + 32768),          1,   []
         int8(double(n8) - 128),   n8,                                   1,   []
         int8(double(n8) - 128),   n8,                                   1,   6.5
         u32,                      uint16(double(u32) - double(min(u32(:)))), 1, []
         (noisy - 2000) / 300,     [],                                   NaN, []
         single(noisy / 3000),     [],                                   NaN, 0.02};
for k = 1:rows(cases)
  [f, samples, step, given] = cases{k, :};
  if isnan(step)
    low = double(min(f(:)));
    step = (double(max(f(:))) - low) / 65535;
    samples = uint16(round((double(f) - low) / step));
  end
  if isempty(given)
    [u, lambda, sigma] = larch_denoise(f, [], 8);
    [chosen, deviation] = larch_lambda(samples, 8);
  else
    [u, lambda, sigma] = larch_denoise(f, 'auto', 8, 'sigma', given);
    [chosen, deviation] = larch_lambda(samples, 8, given / step);
  end
  assert(abs(lambda - chosen / step) <= 1e-12 * lambda && abs(sigma - deviation * step) <= 1e-12 * sigma, ...
         'case %d (%s): Lambda %.9g, sigma %.9g; on its samples %.9g, %.9g', k, class(f), lambda, ...
         sigma, chosen / step, deviation * step);
  assert(isequal(u, larch_denoise(f, lambda, 8)), 'case %d (%s): not solved at its Lambda', k, class(f));
end
% scikit-image's weight is for intensities in [0, 1]: the same image in
% [0, 1] takes the Lambda of its 8-bit levels times 255.
f8 = uint8([0 255 40; 90 130 200]);
[~, l8] = larch_denoise(f8, [], 4, 'weight', 0.2);
[~, l1] = larch_denoise(double(f8) / 255, [], 4, 'weight', 0.2);
assert(abs(l1 - 255 * l8) <= 1e-12 * l1, 'weight: Lambda %.9g in [0, 1], %.9g on 8 bits', l1, l8);
end

function m = map0(sz)
% A Lambda map with free pixels (0) among held ones.
m = 0.03 * mod(reshape(0:prod(sz) - 1, sz), 3);
end

% Planes, solved side by side, equal one call per plane, with their own
% Lambda, on any number of threads; a 3-D neighbourhood solves the volume as
% the plug-in does.
function planes()
randn('state', 9);
rand('state', 9);
[x, y] = meshgrid(1:40, 1:36);
scene = 60 + 120 * ((x - 20) .^ 2 + (y - 18) .^ 2 < 12 ^ 2);
rgb = uint8(cat(3, scene, 0.5 * scene + x, 200 - scene / 2) + 15 * randn(36, 40, 3));
stack = double(rgb(:, :, [1 2 3 1 2])) / 255;
map = 0.01 + 0.02 * rand(size(rgb));
% image, LAMBDA, NBHD, planes solved one by one
cases = {rgb,   [],    [],  true
         rgb,   'auto', 8,  true
         rgb,   map,   4,   true
         stack, [],    8,   true
         stack, 30,    larch_neighborhood(4), true
         rgb > 100, 0.3, 8, true
         rgb,   0.02,  6,   false
         stack, [],    [],  false};
for k = 1:rows(cases)
  [f, lambda, nbhd, by_plane] = cases{k, :};
  [u, used] = larch_denoise(f, lambda, nbhd);
  if by_plane
    count = size(f, 3);
    expected = f;
    chosen = zeros(1, count);
    for c = 1:count
      l = lambda;
      if ~isempty(l) && ~ischar(l) && ~isscalar(l)
        l = l(:, :, c);
      end
      [expected(:, :, c), got] = larch_denoise(f(:, :, c), l, nbhd);
      chosen(c) = got(1);
    end
    assert(isequal(u, expected), 'case %d: the planes differ from one call per plane', k);
    for threads = [1 2 7]
      [again, chosen_again] = larch_denoise(f, lambda, nbhd, 'threads', threads);
      assert(isequal(again, u) && isequal(chosen_again, used), ...
             'case %d: %d threads give another result', k, threads);
    end
    if isempty(lambda) || ischar(lambda)
      assert(isequal(used, chosen) && numel(unique(used)) > 1, ...
             'case %d: not one automatic Lambda per plane', k);
    end
  else
    assert(isscalar(used) && size(u, 3) == size(f, 3), 'case %d: the volume was split', k);
    if isa(f, 'uint8')
      evalc('expected = larch_u8(f, lambda, larch_neighborhood(nbhd));');
      assert(isequal(u, expected), 'case %d: the volume differs from larch_u8', k);
    end
  end
end
% larch_lambda chooses per plane for a 2-D neighbourhood as larch_denoise does.
[lambda, sigma, method] = larch_lambda(rgb, 8);
[~, used, deviation] = larch_denoise(rgb, [], 8);
assert(isequal(lambda, used) && isequal(sigma, deviation) && iscellstr(method) ...
       && numel(method) == 3, 'larch_lambda per channel differs from larch_denoise');
assert(isequal(larch_lambda(rgb), larch_lambda(rgb, 4)), 'larch_lambda(rgb) is not per channel');
end

% The tool on PNG files of the same images: its Lambda (per channel for a
% colour file) and its output.
function like_the_tool()
tool = getenv('LARCH_TOOL');
assert(~isempty(tool), 'LARCH_TOOL (the built larch) is not set');
work = tempname();
mkdir(work);
cleanup = onCleanup(@() remove_folder(work));
randn('state', 11);
[x, y] = meshgrid(1:90, 1:70);
scene = 50 + 140 * ((x - 45) .^ 2 + (y - 35) .^ 2 < 25 ^ 2) + 0.5 * x;
grey = uint8(scene + 20 * randn(size(scene)));
rgb = uint8(cat(3, scene, 240 - scene, 0.5 * scene + y) + 14 * randn([size(scene), 3]));
deep = uint16(257 * double(grey));
% image, the tool's options, larch_denoise's arguments
cases = {grey, {},                         {}
         grey, {'--nbhd', '8'},            {[], 8}
         grey, {'--sigma', '12.5'},        {'auto', 4, 'sigma', 12.5}
         grey, {'--weight', '0.1'},        {[], 4, 'weight', 0.1}
         grey, {'--nbhd', '8', '--weight', '0.1'}, {[], 8, 'weight', 0.1}
         grey, {'--spacing', '2,1'},       {[], 4, 'spacing', [2 1]}
         grey, {'--nbhd', '8', '--spacing', '1,3', '--weight', '0.2'}, {[], 8, 'weight', 0.2, 'spacing', [1 3]}
         rgb,  {'--spacing', '1,0.5'},     {[], 4, 'spacing', [1 0.5]}
         deep, {'--nbhd', '8'},            {[], 8}
         rgb,  {'--nbhd', '8'},            {[], 8}
         rgb,  {},                         {}};
for k = 1:rows(cases)
  [f, options, args] = cases{k, :};
  in = fullfile(work, sprintf('in%d.png', k));
  out = fullfile(work, sprintf('out%d.png', k));
  imwrite(f, in);
  command = sprintf('"%s" denoise "%s" "%s" %s 2>&1 >/dev/null', tool, in, out, ...
                    strjoin(cellfun(@(o) ['"' o '"'], options, 'UniformOutput', false), ' '));
  [status, said] = system(command);
  assert(status == 0, 'case %d: larch failed: %s', k, said);
  told = cellfun(@(t) str2double(t{1}), regexp(said, 'Lambda ([-+.\deE]+)', 'tokens'));
  [u, lambda] = larch_denoise(f, args{:});
  assert(numel(told) == size(f, 3) && numel(lambda) == numel(told), ...
         'case %d: %d Lambdas, the tool %d:\n%s', k, numel(lambda), numel(told), said);
  assert(all(abs(lambda - told) <= 1e-5 * told), 'case %d: Lambda %s, the tool %s', k, ...
         mat2str(lambda, 9), mat2str(told, 9));
  assert(isequal(imread(out), u), 'case %d: the output differs from the tool''s', k);
end
end

% Quiet by default; with 'progress' one line per step of the job, in order:
% a line per plane, with automatic Lambda the noise estimate and the three
% candidates, the chosen Lambda, then one line per depth. The result is the
% same with and without the lines.
function progress()
f = uint8([1 5 2 4; 3 4 1 5; 2 2 5 1]);  % 5 levels: 3 depths
assert(isempty(evalc('larch_denoise(f, 0.5);')), 'larch_denoise printed without ''progress''');
text = evalc('larch_denoise(f, 0.5, 4, ''progress'', true);');
expected = sprintf('larch_denoise: depth %d of 3\n', 1:3);
assert(strcmp(text, expected), 'progress printed\n[%s]\nexpected\n[%s]', text, expected);
two = cat(3, f, f);
text = evalc('[u, lambda] = larch_denoise(two, [], 4, ''progress'', 1);');
[quiet, quiet_lambda] = larch_denoise(two, [], 4);
assert(isequal(u, quiet) && isequal(lambda, quiet_lambda), 'progress changed the result');
lines = strsplit(strtrim(text), "\n");
plane = {'larch_denoise: noise estimated', ...
         'larch_denoise: Lambda candidate 1 of 3 solved', ...
         'larch_denoise: Lambda candidate 2 of 3 solved', ...
         'larch_denoise: Lambda candidate 3 of 3 solved'};
assert(numel(lines) == 18 && strcmp(lines{1}, 'larch_denoise: plane 1 of 2') ...
       && isequal(lines(2:5), plane) ...
       && strncmp(lines{6}, 'larch_denoise: noise sigma ', 27) ...
       && strcmp(lines{7}, 'larch_denoise: depth 1 of 3') ...
       && strcmp(lines{10}, 'larch_denoise: plane 2 of 2') ...
       && isequal(lines(11:14), plane) ...
       && strcmp(lines{18}, 'larch_denoise: depth 3 of 3'), 'progress of two planes:\n%s', text);
% A given deviation: no noise estimate, the candidates still.
text = evalc('larch_denoise(f, [], 4, ''sigma'', 1, ''progress'', true);');
lines = strsplit(strtrim(text), "\n");
assert(isequal(lines(1:3), plane(2:4)) && strncmp(lines{4}, 'larch_denoise: noise sigma ', 27), ...
       'progress with a given sigma:\n%s', text);
end

% 'data', 'l1' against the enumeration of the TV_L1 energy, ties included (a
% lone pixel with Lambda 4 in the 4-neighbourhood), for integer classes, a
% map and a volume; a double image on its grid keeps its Lambda.
function absolute_data_term()
nb4 = larch_neighborhood(4);
cases = {uint8([0 0 0; 0 2 0; 0 0 0]), 4,                  nb4
         uint8([2 2 2; 2 0 2; 2 2 2]), 4,                  nb4
         uint8([5 0 2; 1 5 4]),        0.5,                larch_neighborhood(8)
         uint16([1003 1000 1002; 1001 1003 1000]), 1,      nb4
         int16([3 -1; 0 2]),           [0.25 0.75; 0 1],   nb4
         uint8(cat(3, [0 2; 1 2], [2 0; 1 1])), 1,         larch_neighborhood(6)};
for k = 1:rows(cases)
  [f, lambda, nbhd] = cases{k, :};
  expected = lt_minimiser(double(f), lambda, nbhd, 'l1');
  for threads = [1 16]
    u = larch_denoise(f, lambda, nbhd, 'data', 'l1', 'threads', threads);
    assert(strcmp(class(u), class(f)), 'l1 case %d: class %s', k, class(u));
    assert(isequal(double(u), expected), 'l1 case %d on %d threads: %s, not %s', k, threads, ...
           mat2str(double(u(:))'), mat2str(expected(:)'));
  end
end
levels = mod(magic(7) * 977, 65536);
levels(1) = 0;
levels(2) = 65535;
expected = larch_denoise(uint16(levels), 0.75, 4, 'data', 'l1');
u = larch_denoise(levels / 65535, 0.75, 4, 'data', 'l1');
assert(max(abs(u(:) - double(expected(:)) / 65535)) < 1e-9, 'l1 on a double grid');
end

% 'arc_weights' against the enumeration with asymmetric weights (the square
% and the absolute term, a map, a volume); weights equal to the columns'
% give the plain result; the planes of a colour image take the same weights.
function arc_weights()
nb4 = larch_neighborhood(4);
w23 = reshape(mod(0:23, 5) * 0.5, [2 3 4]);
w222 = reshape(mod((0:47) * 7, 9) * 0.25, [2 2 2 6]);
cases = {uint8([5 0 2; 1 5 4]), 0.5,               nb4,                   w23,  'l2'
         uint8([5 0 2; 1 5 4]), 0.75,              nb4,                   w23,  'l1'
         uint8([3 0 2; 1 3 0]), [0.25 0 1; 1 0.5 2], nb4,                 w23,  'l2'
         uint8(cat(3, [0 2; 1 2], [2 0; 1 1])), 0.5, larch_neighborhood(6), w222, 'l2'};
for k = 1:rows(cases)
  [f, lambda, nbhd, w, data] = cases{k, :};
  expected = lt_minimiser(double(f), lambda, nbhd, data, w);
  for threads = [1 16]
    u = larch_denoise(f, lambda, nbhd, 'data', data, 'arc_weights', w, 'threads', threads);
    assert(isequal(double(u), expected), 'arc weights case %d on %d threads: %s, not %s', k, threads, ...
           mat2str(double(u(:))'), mat2str(expected(:)'));
  end
end
[x, y] = meshgrid(1:14, 1:12);
f = uint8(mod(x * 37 + y * 11, 97) + 5 * x);
nb8 = larch_neighborhood(8);
same = repmat(reshape(nb8(2, :), [1 1 8]), [12 14 1]);
assert(isequal(larch_denoise(f, 0.02, 8, 'arc_weights', same), larch_denoise(f, 0.02, 8)), ...
       'arc weights equal to the columns''');
g = f(:, 1:12);
rgb = cat(3, g, g', g(end:-1:1, :));
w = reshape(mod(0:(12 * 12 * 4 - 1), 7) * 0.25, [12 12 4]);
u = larch_denoise(rgb, 0.05, 4, 'arc_weights', w);
for c = 1:3
  assert(isequal(u(:, :, c), larch_denoise(rgb(:, :, c), 0.05, 4, 'arc_weights', w)), 'channel %d', c);
end
bad = {{f, 0.1, 4, 'arc_weights', ones(12, 14)}, {f, 0.1, 4, 'arc_weights', ones(14, 12, 4)}, ...
       {f, 0.1, 4, 'arc_weights', -ones(12, 14, 4)}, {f, 0.1, 4, 'arc_weights', NaN(12, 14, 4)}, ...
       {f, 0.1, 4, 'arc_weights', Inf(12, 14, 4)}, {f, 0.1, 4, 'arc_weights', 'heavy'}, ...
       {f, 0.1, 4, 'arc_weights', complex(ones(12, 14, 4), 1)}, {f, 'arc_weights', ones(12, 14, 4)}};
for k = 1:numel(bad)
  caught = [];
  try
    u = larch_denoise(bad{k}{:});
  catch caught
  end
  assert(~isempty(caught), 'larch_denoise accepted bad arc weights %d', k);
  assert(strcmp(caught.identifier, 'larch:denoise') && ~isempty(strfind(caught.message, 'arc_weights')), ...
         'bad arc weights %d: %s: %s', k, caught.identifier, caught.message);
end
end

function argument_errors()
f = uint8(magic(6));
bad = {{}, {'text'}, {complex(double(f), 1)}, {sparse(double(f))}, {ones(3, 3, 2, 2)}, {f(1, :)}, {{f}}, ...
       {f, 0}, {f, -1}, {f, NaN}, {f, Inf}, {f, 'fast'}, {f, ones(5)}, {f, -ones(6)}, ...
       {f, NaN(6)}, {f, true}, {f, 1, 5}, {f, 1, 6}, {f, 1, ones(3, 4)}, ...
       {f, 0.1, 4, 'sigma', 2}, {f, 0.1, 4, 'weight', 2}, {f, 'sigma', 0}, {f, 'sigma', [1 2]}, ...
       {f, 'weight', -1}, {f, 'sigma', 2, 'weight', 1}, {f, 'threads', -1}, ...
       {f, 'threads', 1.5}, {f, 'progress', 'yes'}, {f, 'progress', NaN}, {f, 1, 'data', 'l3'}, {f, 1, 'data', 1}, {f, 'data', 'l1'}, {zeros(2, 2, 0)}, {f, 'colour', true}, {f, [], 4, 'sigma'}, ...
       {f, [], 4, 3, 2}, {int32([0 70000; 1 2])}, {[1 NaN; 2 3]}, {single([1 Inf; 2 3])}, ...
       {cat(3, magic(4), [magic(3), ones(3, 1); NaN, 1, 1, 1], magic(4))}, ...
       {f, 1, 4, 'spacing', [1 2 3]}, {f, 1, 4, 'spacing', [0 1]}, {f, 1, 4, 'spacing', [NaN 1]}, ...
       {f, [], 4, 'spacing', [1 Inf]}, {f, 1, 4, 'spacing', 'ab'}, {f, 1, 4, 'spacing', ones(2)}, ...
       {cat(3, f, f), 1, 6, 'spacing', [1 1]}, {cat(3, f, f, f), [], 4, 'spacing', [1 1 1]}, ...
       {f, 1, 4, 'spacing', [1e-301 1]}, {f, 1, 4, 'arc_weights', ones(6, 6, 4), 'spacing', [2 1]}};
for k = 1:numel(bad)
  caught = [];
  try
    u = larch_denoise(bad{k}{:});
  catch caught
  end
  assert(~isempty(caught), 'larch_denoise accepted bad case %d', k);
  assert(strcmp(caught.identifier, 'larch:denoise'), 'case %d: unexpected error %s: %s', k, ...
         caught.identifier, caught.message);
  assert(~exist('u', 'var'), 'case %d: an output was assigned', k);
end
end

% The spacing's refusals name it, in the core's words.
function spacing_errors()
f = uint8(magic(6));
cases = {[1 2 3], '''spacing'' must hold 2 values (one per axis) for a 2-D image, not 3'
         [1 -1],  '''spacing'' values must be finite and > 0, not -1 (value 2)'
         [NaN 1], 'not nan (value 1)'};
for k = 1:rows(cases)
  [spacing, says] = cases{k, :};
  caught = [];
  try
    larch_denoise(f, 1, 4, 'spacing', spacing);
  catch caught
  end
  assert(~isempty(caught) && ~isempty(strfind(caught.message, says)), ...
         'spacing case %d: %s', k, ifelse_message(caught));
end
% A volume's spacing along its pages halves the page columns of the 6-neighbourhood.
v = uint8(reshape(mod((1:6 * 5 * 4) * 37, 200), 6, 5, 4));
halved = larch_neighborhood(6);
halved(2, halved(5, :) ~= 0) = 0.5;
assert(isequal(larch_denoise(v, 0.03, 6, 'spacing', [1 1 2]), larch_denoise(v, 0.03, halved)), ...
       'spacing along the pages');
assert(isequal(larch_denoise(v, 0.03, 6, 'spacing', [1 1 1]), larch_denoise(v, 0.03, 6)), ...
       'spacing of ones');
end

function text = ifelse_message(caught)
if isempty(caught)
  text = 'no error';
else
  text = caught.message;
end
end

function remove_folder(folder)
confirm_recursive_rmdir(false, 'local');
rmdir(folder, 's');
end
