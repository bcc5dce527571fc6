function test_toolbox()
% The toolbox as a user meets it: help larch_u8 and the others, whose
% example runs; larch_neighborhood, which must equal the presets of the
% command-line tool (network/neighborhoods.h); larch_build run inside a child
% Octave on a copy of the toolbox, whose plug-ins must agree with the built
% ones, and whose compiler failure is an error that shows the compiler's
% message; and larch_example without a display.
help_texts();
neighborhoods();
work = tempname();
mkdir(work);
cleanup = onCleanup(@() remove(work));
user_build(work);
build_failure(work);
example(work);
end

function help_texts()
for p = lt_plugins()
  [text, format] = get_help_text(p.name);
  assert(strcmp(format, 'plain text'), '%s: help not found (%s)', p.name, format);
  needed = {upper(p.name), ['F       ' p.cls], ['U       ' p.cls], 'NBHD', 'row 2  weight', ...
            'LARCH_NEIGHBORHOOD', ['(' p.model ')'], 'Run-time ERROR', 'nbhd = ['};
  if p.map
    needed = [needed, {'LAMBDA(p) * (U(p) - F(p))^2', 'double array of the size of F', ...
                       'Found negative Lambda value'}];
  else
    needed = [needed, {'LAMBDA * (U(p) - F(p))^2', 'finite and > 0'}];
  end
  for k = 1:numel(needed)
    assert(~isempty(strfind(text, needed{k})), '%s: the help lacks "%s"', p.name, needed{k});
  end
  % The example: from "nbhd = [" to the call of the plug-in.
  lines = strsplit(text, "\n");
  first = find(~cellfun(@isempty, strfind(lines, 'nbhd = [')), 1);
  last = find(~cellfun(@isempty, strfind(lines, ['u = ' p.name '('])), 1);
  assert(~isempty(first) && ~isempty(last) && last > first, '%s: no example in the help', p.name);
  code = strjoin(lines(first:last), "\n");
  evalc(code);
  assert(isequal(nbhd, larch_neighborhood(4)), '%s: the help''s matrix is not larch_neighborhood(4)', p.name);
  assert(strcmp(class(u), p.cls) && isequal(size(u), size(f)), '%s: the help''s example failed', p.name);
end
end

function neighborhoods()
[status, output] = system(['"' getenv('LARCH_PRINT_NEIGHBORHOODS') '"']);
assert(status == 0, 'larch_print_neighborhoods failed');
lines = strsplit(strtrim(output), "\n");
assert(numel(lines) == 4, 'expected four presets');
for k = 1:numel(lines)
  numbers = sscanf(lines{k}, '%f')';
  [connectivity, rows_, columns_] = deal(numbers(1), numbers(2), numbers(3));
  expected = reshape(numbers(4:end), rows_, columns_);
  got = larch_neighborhood(connectivity);
  assert(isequal(got, expected), 'larch_neighborhood(%d) differs from the tool''s preset', connectivity);
end
for bad = {5, 0, [4 8], 'a'}
  try
    larch_neighborhood(bad{1});
    error('test:noError', 'larch_neighborhood accepted %s', mat2str(bad{1}));
  catch failure
    assert(strcmp(failure.identifier, 'larch:neighborhood'), 'unexpected error: %s', failure.message);
  end
end
end

% A copy of the toolbox beside links to the sources, as a user's checkout:
% cd into it, larch_build, addpath, call. The child saves the six results
% for the same inputs as this process computes with the built plug-ins.
function user_build(work)
source = getenv('LARCH_SOURCE_TOOLBOX_DIR');
root = fileparts(source);
tree = fullfile(work, 'larch');
mkdir(tree);
for folder = {'plugins', 'gateway', 'levels', 'network', 'solver', 'lambda', 'host', 'tools', 'CMakeLists.txt'}
  [status, output] = system(sprintf('ln -s "%s" "%s"', fullfile(root, folder{1}), fullfile(tree, folder{1})));
  assert(status == 0, 'ln: %s', output);
end
toolbox = fullfile(tree, 'toolbox');
mkdir(toolbox);
copyfile(fullfile(source, '*.m'), toolbox);
mkdir(fullfile(toolbox, 'private'));
copyfile(fullfile(source, 'private', '*.m'), fullfile(toolbox, 'private'));
script = fullfile(work, 'build_child.m');
fid = fopen(script, 'w');
fprintf(fid, '%s\n', ...
  sprintf('cd(''%s'');', toolbox), ...
  'larch_build;', ...
  'addpath(pwd);', ...
  sprintf('addpath(''%s'');', fileparts(mfilename('fullpath'))), ...
  '[f, lambda, nbhd] = lt_build_inputs();', ...
  'names = {''larch_bin'', ''larch_u8'', ''larch_u16'', ''larch_bin_map'', ''larch_u8_map'', ''larch_u16_map''};', ...
  'for k = 1:6', ...
  '  evalc(''results{k} = feval(names{k}, f{k}, lambda{k}, nbhd);'');', ...
  '  where{k} = which(names{k});', ...
  'end', ...
  '[denoised, chosen] = larch_denoise(f{2}, [], nbhd);', ...
  sprintf('save(''-binary'', ''%s'', ''results'', ''where'', ''denoised'', ''chosen'');', ...
          fullfile(work, 'built.bin')));
fclose(fid);
[status, output] = system(sprintf('"%s" --no-history --no-init-file --quiet "%s" 2>&1', ...
                                  getenv('LARCH_OCTAVE_CLI'), script));
assert(status == 0, 'larch_build in a child Octave failed:\n%s', output);
for p = lt_plugins()
  assert(exist(fullfile(toolbox, 'private', [p.name '.' mexext()]), 'file') ~= 0, ...
         'larch_build made no %s', p.name);
end
saved = load(fullfile(work, 'built.bin'));
[f, lambda, nbhd] = lt_build_inputs();
plugins = lt_plugins();
for k = 1:6
  p = plugins(k);
  assert(strncmp(saved.where{k}, toolbox, length(toolbox)), '%s came from %s', p.name, saved.where{k});
  evalc('u = p.fn(f{k}, lambda{k}, nbhd);');
  assert(strcmp(class(saved.results{k}), p.cls) && isequal(saved.results{k}, u), ...
         '%s: the plug-in of larch_build differs from the built one', p.name);
end
% larch_run, through larch_denoise: the automatic Lambda and the solve.
assert(exist(fullfile(toolbox, 'private', ['larch_run.' mexext()]), 'file') ~= 0, ...
       'larch_build made no larch_run');
[u, chosen] = larch_denoise(f{2}, [], nbhd);
assert(saved.chosen == chosen && isequal(saved.denoised, u), ...
       'larch_denoise on the larch_run of larch_build differs from the built one');
end

% A source that does not compile, among empty ones that do (so that the
% failure costs little): larch_build raises an error naming the source and
% showing the compiler's message, and leaves no plug-in behind.
function build_failure(work)
tree = fullfile(work, 'broken');
sources = {'network/alloc.cpp', 'network/build.cpp', 'network/description.cpp', 'network/spacing.cpp', ...
           'levels/levels.cpp', 'solver/discharge.cpp', 'solver/solve.cpp', ...
           'solver/arguments.cpp', 'solver/console.cpp', 'solver/grid/grid.cpp', ...
           'lambda/noise.cpp', 'lambda/choose.cpp', ...
           'plugins/exports.map', 'plugins/plugin.cpp', 'plugins/larch_run.cpp'};
for k = 1:numel(sources)
  file = fullfile(tree, sources{k});
  if ~exist(fileparts(file), 'dir')
    mkdir(fileparts(file));
  end
  fid = fopen(file, 'w');
  if k == numel(sources)
    fprintf(fid, 'int broken_entry( {\n');
  end
  fclose(fid);
end
copyfile(fullfile(fileparts(getenv('LARCH_SOURCE_TOOLBOX_DIR')), 'CMakeLists.txt'), tree);
toolbox = fullfile(tree, 'toolbox');
mkdir(toolbox);
copyfile(fullfile(getenv('LARCH_SOURCE_TOOLBOX_DIR'), 'larch_build.m'), toolbox);
script = fullfile(work, 'broken_child.m');
fid = fopen(script, 'w');
fprintf(fid, '%s\n', sprintf('cd(''%s'');', toolbox), ...
        'try, larch_build(''larch_run'', ''jobs'', 3); catch failure, disp(failure.identifier); disp(failure.message); exit(3); end');
fclose(fid);
[status, output] = system(sprintf('"%s" --no-history --no-init-file --quiet "%s" 2>&1', ...
                                  getenv('LARCH_OCTAVE_CLI'), script));
assert(status == 3, 'larch_build did not fail on a broken source (status %d):\n%s', status, output);
assert(~isempty(strfind(output, 'larch:build')) && ~isempty(strfind(output, 'broken_entry')) ...
       && ~isempty(strfind(output, ['mkoctfile failed for ' fullfile(tree, 'plugins', 'larch_run.cpp')])), ...
       'larch_build''s failure did not show the compiler''s message:\n%s', output);
target = fullfile(toolbox, 'private', ['larch_run.' mexext()]);
assert(~exist(target, 'file'), 'larch_build left %s behind', target);
end

function example(work)
folder = fullfile(work, 'example');
mkdir(folder);
script = fullfile(work, 'example_child.m');
fid = fopen(script, 'w');
fprintf(fid, '%s\n', sprintf('addpath(''%s'');', getenv('LARCH_TOOLBOX_DIR')), ...
        sprintf('cd(''%s'');', folder), 'larch_example;');
fclose(fid);
[status, output] = system(sprintf('env -u DISPLAY "%s" --no-history --no-init-file --quiet "%s" 2>&1', ...
                                  getenv('LARCH_OCTAVE_CLI'), script));
assert(status == 0, 'larch_example failed:\n%s', output);
noisy = regexp(output, 'PSNR noisy +([\d.]+) dB', 'tokens', 'once');
denoised = regexp(output, 'PSNR denoised +([\d.]+) dB', 'tokens', 'once');
assert(~isempty(noisy) && ~isempty(denoised), 'larch_example printed no summary:\n%s', output);
assert(str2double(denoised{1}) > str2double(noisy{1}) + 3, 'larch_example did not denoise:\n%s', output);
picture = imread(fullfile(folder, 'larch_example.png'));
assert(isequal(size(picture), [192, 3 * 192 + 16]), 'larch_example.png has size %s', mat2str(size(picture)));
end

function remove(folder)
confirm_recursive_rmdir(false, 'local');
rmdir(folder, 's');
end
