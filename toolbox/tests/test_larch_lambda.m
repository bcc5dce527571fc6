function test_larch_lambda()
% larch_lambda gives the sigma and Lambda the command-line tool prints for the
% same file (8-bit with the 8-neighbourhood, 16-bit with the 4, a custom
% description from a file, a given deviation, a voxel spacing, images solved
% whole and on either board), and larch_u8 with that Lambda gives the tool's result; bad
% arguments are Octave errors.
tool = getenv('LARCH_TOOL');
assert(~isempty(tool), 'LARCH_TOOL (the built larch) is not set');
work = tempname();
mkdir(work);
cleanup = onCleanup(@() remove_folder(work));

randn('state', 3);
[x, y] = meshgrid(1:120, 1:100);
clean = 80 + 90 * ((x - 40) .^ 2 + (y - 50) .^ 2 < 30 ^ 2) + 0.4 * x;
f8 = uint8(clean + 18 * randn(size(clean)));
f16 = uint16(257 * double(f8(1:60, 1:50)));  % small: solved whole
custom = larch_neighborhood(4);
custom(2, :) = 0.5;
dlmwrite(fullfile(work, 'half.txt'), custom, ' ');

% SURE's candidates are solved whole for f16, on a 2 x 2 board from 4096
% pixels on (f8), on a 4 x 4 board from 65536 (tiled).
[x, y] = meshgrid(1:256, 1:260);
tiled = uint8(100 + 60 * (mod(floor(x / 32) + floor(y / 40), 2)) + 12 * randn(size(x)));

cases = {f8, 8, {'--nbhd', '8'}, larch_neighborhood(8), [], []; ...
         tiled, 8, {'--nbhd', '8'}, larch_neighborhood(8), [], []; ...
         f16, 16, {}, larch_neighborhood(4), [], []; ...
         f8, 8, {'--nbhd', fullfile(work, 'half.txt')}, custom, [], []; ...
         f8, 8, {'--nbhd', '8', '--sigma', '12.5'}, larch_neighborhood(8), 12.5, []; ...
         f8, 8, {'--nbhd', '8', '--spacing', '2,1'}, larch_neighborhood(8), [], [2 1]; ...
         f8, 8, {'--sigma', '12.5', '--spacing', '1,0.5'}, larch_neighborhood(4), 12.5, [1 0.5]};
for k = 1:rows(cases)
  [f, bits, options, nbhd, given, spacing] = cases{k, :};
  in = fullfile(work, sprintf('in%d.png', k));
  out = fullfile(work, sprintf('out%d.png', k));
  imwrite(f, in);
  command = sprintf('"%s" denoise "%s" "%s" %s 2>&1 >/dev/null', tool, in, out, ...
                    strjoin(cellfun(@(o) ['"' o '"'], options, 'UniformOutput', false), ' '));
  [status, said] = system(command);
  assert(status == 0, 'case %d: larch failed: %s', k, said);
  told = sscanf(said(strfind(said, 'noise sigma ') + 12:end), '%f', 1);
  chosen = sscanf(said(strfind(said, 'Lambda ') + 7:end), '%f', 1);
  call = {f, nbhd};
  if ~isempty(given)
    call{end + 1} = given;
  end
  if ~isempty(spacing)
    call(end + 1:end + 2) = {'spacing', spacing};
  end
  [lambda, sigma, method] = larch_lambda(call{:});
  assert(strcmp(method, 'sure'), 'case %d: method %s', k, method);
  assert(abs(sigma - told) <= 1e-5 * told, 'case %d: sigma %.9g, the tool %.9g', k, sigma, told);
  assert(abs(lambda - chosen) <= 1e-5 * chosen, 'case %d: Lambda %.9g, the tool %.9g', k, ...
         lambda, chosen);
  if bits == 8 && isempty(spacing)
    evalc('u = larch_u8(f, lambda, nbhd);');
    assert(isequal(imread(out), u), 'case %d: larch_u8 with the Lambda differs from the tool', k);
  end
end

% The example of the help: a constant image takes the rule, whatever NBHD.
[lambda, sigma, method] = larch_lambda(uint8(7 * ones(20)), 8);
assert(sigma == 0 && strcmp(method, 'c/sigma') && isfinite(lambda) && lambda > 0);

bad = {{double(f8), 4}, {f8, 4, 0}, {f8, 4, -1}, {f8, 4, NaN}, {f8, 4, Inf}, {f8, 4, [1 2]}, ...
       {f8, larch_neighborhood(6)}, {f8(1, :), 4}, {f8, 4, 'spacing'}, {f8, 4, 'sigma', 2}, ...
       {f8, 4, 2, 'spacing', 'ab'}, {f8, 4, 'spacing', [1 2 3]}, {f8, 4, 'spacing', [0 1]}, ...
       {cat(3, f8, f8, f8), 4, 'spacing', [1 1 1]}};
for k = 1:numel(bad)
  try
    larch_lambda(bad{k}{:});
    error('test:noError', 'larch_lambda accepted bad case %d', k);
  catch failure
    assert(strcmp(failure.identifier, 'larch:lambda'), 'case %d: unexpected error: %s', k, ...
           failure.message);
  end
end
end

function remove_folder(folder)
confirm_recursive_rmdir(false);
rmdir(folder, 's');
end
