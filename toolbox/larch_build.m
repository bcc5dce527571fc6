function larch_build(varargin)
%LARCH_BUILD  Compile the Larch plug-ins inside GNU Octave or MATLAB.
%   LARCH_BUILD compiles the six plug-ins LARCH_BIN, LARCH_U8, LARCH_U16,
%   LARCH_BIN_MAP, LARCH_U8_MAP and LARCH_U16_MAP, and LARCH_RUN, the entry
%   of LARCH_DENOISE and LARCH_LAMBDA, from the Larch sources (the folder
%   above this toolbox folder) with the host's own compiler command, and puts
%   them where the toolbox's functions find them:
%
%     GNU Octave  mkoctfile --mex, into the toolbox's private/ folder (the
%                 toolbox's larch_*.m files carry the help and hand each
%                 call on to the plug-in there)
%     MATLAB      mex -compatibleArrayDims, into the toolbox folder beside the
%                 help files (MATLAB calls a MEX file before the .m file of
%                 the same name and takes its help from the .m file)
%
%   A C++17 compiler is needed (g++ or clang++; in Octave the one that
%   mkoctfile uses, in MATLAB the one that "mex -setup C++" chose).
%
%   In Octave each source is compiled once, by several mkoctfile processes
%   at a time (as many as the cores; on Windows one at a time), and every
%   plug-in is linked from the shared objects. MATLAB compiles the plug-ins
%   one after another.
%
%   LARCH_BUILD(NAME1, NAME2, ...) compiles only the named plug-ins, for
%   example LARCH_BUILD('larch_u8', 'larch_u8_map').
%   LARCH_BUILD(..., 'outdir', DIR) puts the plug-ins into DIR instead.
%   LARCH_BUILD(..., 'jobs', N) runs at most N compiler processes at once.
%   LARCH_BUILD(..., 'verbose') shows the compiler commands.
%
%   Example, in Octave or MATLAB:
%
%     cd /path/to/larch/toolbox
%     larch_build
%     addpath(pwd)
%     u = larch_u8(uint8(magic(6)), 0.1, larch_neighborhood(4));
%
%   See also LARCH_U8, LARCH_NEIGHBORHOOD, LARCH_EXAMPLE.

builds = {'larch_bin',     'BinBuild'
          'larch_u8',      'U8Build'
          'larch_u16',     'U16Build'
          'larch_bin_map', 'BinMapBuild'
          'larch_u8_map',  'U8MapBuild'
          'larch_u16_map', 'U16MapBuild'
          'larch_run',     ''};
toolbox = fileparts(mfilename('fullpath'));
root = fileparts(toolbox);
octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;

names = {};
outdir = '';
verbose = false;
jobs = 0;
k = 1;
while k <= numel(varargin)
  arg = varargin{k};
  if ~ischar(arg)
    error('larch:build', 'larch_build: every argument must be a character string, or the number after ''jobs''.');
  end
  if strcmpi(arg, 'outdir')
    if k == numel(varargin) || ~ischar(varargin{k + 1})
      error('larch:build', 'larch_build: ''outdir'' must be followed by a folder name.');
    end
    outdir = varargin{k + 1};
    k = k + 2;
    continue;
  elseif strcmpi(arg, 'jobs')
    if k == numel(varargin) || ~isnumeric(varargin{k + 1}) || ~isscalar(varargin{k + 1}) ...
        || ~(varargin{k + 1} >= 1) || varargin{k + 1} ~= fix(varargin{k + 1})
      error('larch:build', 'larch_build: ''jobs'' must be followed by a whole number >= 1.');
    end
    jobs = double(varargin{k + 1});
    k = k + 2;
    continue;
  elseif strcmpi(arg, 'verbose')
    verbose = true;
  elseif any(strcmp(arg, builds(:, 1)))
    names{end + 1} = arg; %#ok<AGROW>
  else
    error('larch:build', 'larch_build: unknown plug-in or option ''%s''.', arg);
  end
  k = k + 1;
end
if isempty(names)
  names = builds(:, 1)';
end
if isempty(outdir)
  if octave
    outdir = fullfile(toolbox, 'private');
  else
    outdir = toolbox;
  end
end
if ~exist(outdir, 'dir')
  mkdir(outdir);
end

% What every plug-in links, and what larch_run links besides: the CMake
% build's lists, so that a source added to the core is built here too.
[core, lambda] = core_sources(root);
entries = {fullfile('plugins', 'plugin.cpp'), fullfile('plugins', 'larch_run.cpp')};
needed = [core, lambda, entries, {fullfile('plugins', 'exports.map')}];
missing = needed(cellfun(@(f) ~exist(fullfile(root, f), 'file'), needed));
if ~isempty(missing)
  error('larch:build', 'larch_build: Larch source not found: %s', fullfile(root, missing{1}));
end

% Each plug-in: its entry source, its definitions, and the shared sources.
plugins = struct('name', names, 'source', '', 'defines', '', 'shared', '', 'target', '');
for k = 1:numel(plugins)
  build = builds{strcmp(names{k}, builds(:, 1)), 2};
  if isempty(build)
    plugins(k).source = entries{2};
    plugins(k).defines = {};
    plugins(k).shared = [core, lambda];
  else
    plugins(k).source = entries{1};
    plugins(k).defines = {['-DLARCH_BUILD=' build]};
    plugins(k).shared = core;
  end
  plugins(k).target = fullfile(outdir, [names{k} '.' mexext()]);
  if isempty(build)
    fprintf('larch_build: %s -> %s\n', names{k}, plugins(k).target);
  else
    fprintf('larch_build: %s (%s) -> %s\n', names{k}, build, plugins(k).target);
  end
end
version = project_version(root);
if octave
  build_octave(root, plugins, version, jobs, verbose);
else
  for k = 1:numel(plugins)
    build_matlab(root, plugins(k), version, outdir, verbose);
  end
end
% A plug-in replaced under a running host must be loaded afresh.
clear(names{:});
end

function [core, lambda] = core_sources(root)
% The core's sources as CMakeLists.txt lists them: the set() of
% LARCH_CORE_SOURCES for the solver, the list(APPEND) after it for the
% automatic Lambda.
text = fileread(fullfile(root, 'CMakeLists.txt'));
blocks = regexp(text, '(set|list\(APPEND)\s*\(?\s*LARCH_CORE_SOURCES([^)]*)\)', 'tokens');
if numel(blocks) < 2
  error('larch:build', 'larch_build: no core sources in %s', fullfile(root, 'CMakeLists.txt'));
end
lists = cell(1, 2);
for b = 1:2
  files = regexp(blocks{b}{2}, '\$\{CMAKE_CURRENT_SOURCE_DIR\}/(\S+\.cpp)', 'tokens');
  lists{b} = cellfun(@(f) strrep(f{1}, '/', filesep), files, 'UniformOutput', false);
end
core = lists{1};
lambda = lists{2};
end

function version = project_version(root)
% The version the banner prints: the project version of the CMake build.
text = fileread(fullfile(root, 'CMakeLists.txt'));
found = regexp(text, 'project\(larch\s+VERSION\s+([0-9.]+)', 'tokens', 'once');
if isempty(found)
  error('larch:build', 'larch_build: no project version in %s', fullfile(root, 'CMakeLists.txt'));
end
version = found{1};
end

function build_octave(root, plugins, version, jobs, verbose)
% mkoctfile's own flags (optimised, position-independent), in C++17.
flags = strtrim(mkoctfile('-p', 'CXXFLAGS'));
saved = getenv('CXXFLAGS');
setenv('CXXFLAGS', [flags ' -O2 -std=c++17']);
work = tempname();
mkdir(work);
try
  % Every shared source once, every entry once per plug-in.
  shared = unique([plugins.shared]);
  compile = {};
  sources = {};
  objects = containers.Map();
  for k = 1:numel(shared)
    object = fullfile(work, sprintf('shared%d.o', k));
    objects(shared{k}) = object;
    compile{end + 1} = compile_args(root, shared{k}, {['-DLARCH_VERSION=' version]}, object); %#ok<AGROW>
    sources{end + 1} = fullfile(root, shared{k}); %#ok<AGROW>
  end
  % Each plug-in shows Octave its entry alone (plugins/exports.map).
  exports = ['-Wl,--version-script=' fullfile(root, 'plugins', 'exports.map')];
  link = cell(1, numel(plugins));
  for k = 1:numel(plugins)
    p = plugins(k);
    object = fullfile(work, sprintf('%s.o', p.name));
    compile{end + 1} = compile_args(root, p.source, p.defines, object); %#ok<AGROW>
    sources{end + 1} = fullfile(root, p.source); %#ok<AGROW>
    inputs = cellfun(@(s) objects(s), p.shared, 'UniformOutput', false);
    link{k} = [{'--mex'}, {object}, inputs, {exports, '-o', p.target}];
  end
  run_all(work, 'compile', compile, sources, jobs, verbose);
  run_all(work, 'link', link, {plugins.target}, jobs, verbose);
catch failure
  setenv('CXXFLAGS', saved);
  remove_folder(work);
  rethrow(failure);
end
setenv('CXXFLAGS', saved);
remove_folder(work);
end

function args = compile_args(root, source, defines, object)
args = [{'--mex', '-c', '-DLARCH_HOST_OCTAVE'}, defines, ...
        {['-I' root], fullfile(root, source), '-o', object}];
end

function run_all(work, step, commands, made, jobs, verbose)
% Runs mkoctfile with each argument list, several at a time, and raises the
% first failure with its compiler output and what the command made (MADE).
% Every command has finished when it returns or raises.
if verbose
  for k = 1:numel(commands)
    commands{k} = [{'-v'}, commands{k}];
  end
end
if ispc()
  % No POSIX shell to run them side by side: one at a time, in this process.
  for k = 1:numel(commands)
    [output, status] = mkoctfile(commands{k}{:});
    report(status, output, made{k}, verbose);
  end
  return;
end
if jobs < 1
  jobs = nproc();
end
% Through feval: MATLAB reads this file too, and takes no name that starts with _.
program = fullfile(feval('__octave_config_info__', 'bindir'), 'mkoctfile');
scripts = cell(1, numel(commands));
for k = 1:numel(commands)
  base = fullfile(work, sprintf('%s%d', step, k));
  scripts{k} = [base '.sh'];
  fid = fopen(scripts{k}, 'w');
  fprintf(fid, '%s > %s 2>&1\necho $? > %s\n', ...
          strjoin(cellfun(@quoted, [{program}, commands{k}], 'UniformOutput', false), ' '), ...
          quoted([base '.log']), quoted([base '.status']));
  fclose(fid);
end
list = fullfile(work, [step '.list']);
fid = fopen(list, 'w');
lines = cellfun(@quoted, scripts, 'UniformOutput', false);  % xargs reads shell quotes
fprintf(fid, '%s\n', lines{:});
fclose(fid);
[status, output] = system(sprintf('xargs -n 1 -P %d sh < %s 2>&1', jobs, quoted(list)));
if status ~= 0
  error('larch:build', 'larch_build: could not run the compiler processes:\n%s', output);
end
for k = 1:numel(commands)
  base = fullfile(work, sprintf('%s%d', step, k));
  status = str2double(fileread([base '.status']));
  report(status, fileread([base '.log']), made{k}, verbose);
end
end

function report(status, output, made, verbose)
if status ~= 0
  error('larch:build', 'larch_build: mkoctfile failed for %s:\n%s', made, output);
end
if verbose && ~isempty(output)
  fprintf('%s', output);
end
end

function text = quoted(text)
text = ['''' strrep(text, '''', '''\''''') ''''];
end

function remove_folder(folder)
if exist(folder, 'dir')
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
end

function build_matlab(root, plugin, version, outdir, verbose)
% -compatibleArrayDims: the plug-ins use MATLAB's 32-bit "_700" calls.
sources = cellfun(@(f) fullfile(root, f), [{plugin.source}, plugin.shared], 'UniformOutput', false);
args = [{'-compatibleArrayDims', '-DLARCH_HOST_MATLAB', ['-DLARCH_VERSION=' version]}, plugin.defines, ...
        {['-I' root], 'CXXFLAGS=$CXXFLAGS -std=c++17', 'CXXOPTIMFLAGS=-O2 -DNDEBUG', ...
         '-outdir', outdir, '-output', plugin.name}, sources];
if verbose
  args = [{'-v'}, args];
else
  args = [{'-silent'}, args];
end
mex(args{:});
end
