function larch_build(varargin)
%LARCH_BUILD  Compile the Larch plug-ins inside GNU Octave or MATLAB.
%   LARCH_BUILD compiles the six plug-ins LARCH_BIN, LARCH_U8, LARCH_U16,
%   LARCH_BIN_MAP, LARCH_U8_MAP and LARCH_U16_MAP from the Larch sources
%   (the folder above this toolbox folder) with the host's own compiler
%   command, and puts them where the toolbox's functions find them:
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
%   LARCH_BUILD(NAME1, NAME2, ...) compiles only the named plug-ins, for
%   example LARCH_BUILD('larch_u8', 'larch_u8_map').
%   LARCH_BUILD(..., 'outdir', DIR) puts the plug-ins into DIR instead.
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
          'larch_u16_map', 'U16MapBuild'};
toolbox = fileparts(mfilename('fullpath'));
root = fileparts(toolbox);
octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;

names = {};
outdir = '';
verbose = false;
k = 1;
while k <= numel(varargin)
  arg = varargin{k};
  if ~ischar(arg)
    error('larch:build', 'larch_build: every argument must be a character string.');
  end
  if strcmpi(arg, 'outdir')
    if k == numel(varargin) || ~ischar(varargin{k + 1})
      error('larch:build', 'larch_build: ''outdir'' must be followed by a folder name.');
    end
    outdir = varargin{k + 1};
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

core = {fullfile('plugins', 'plugin.cpp'), fullfile('network', 'alloc.cpp'), ...
        fullfile('network', 'build.cpp'), fullfile('network', 'description.cpp'), ...
        fullfile('levels', 'levels.cpp'), fullfile('solver', 'discharge.cpp'), ...
        fullfile('solver', 'solve.cpp'), fullfile('solver', 'arguments.cpp'), ...
        fullfile('solver', 'console.cpp')};
sources = cellfun(@(f) fullfile(root, f), core, 'UniformOutput', false);
missing = sources(cellfun(@(f) ~exist(f, 'file'), sources));
if ~isempty(missing)
  error('larch:build', 'larch_build: Larch source not found: %s', missing{1});
end

version = project_version(root);
for k = 1:numel(names)
  name = names{k};
  build = builds{strcmp(name, builds(:, 1)), 2};
  target = fullfile(outdir, [name '.' mexext()]);
  fprintf('larch_build: %s (%s) -> %s\n', name, build, target);
  if octave
    build_octave(root, sources, build, version, target, verbose);
  else
    build_matlab(root, sources, build, version, outdir, name, verbose);
  end
end
% A plug-in replaced under a running host must be loaded afresh.
clear(names{:});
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

function build_octave(root, sources, build, version, target, verbose)
% mkoctfile's own flags (optimised, position-independent), in C++17.
flags = strtrim(mkoctfile('-p', 'CXXFLAGS'));
saved = getenv('CXXFLAGS');
setenv('CXXFLAGS', [flags ' -O2 -std=c++17']);
% The plug-in shows Octave its entry alone (plugins/exports.map).
exports = ['-Wl,--version-script=' fullfile(root, 'plugins', 'exports.map')];
args = {'--mex', '-DLARCH_HOST_OCTAVE', ['-DLARCH_BUILD=' build], ['-DLARCH_VERSION=' version], ['-I' root], ...
        sources{:}, exports, '-o', target};
if verbose
  args = [{'-v'}, args];
end
try
  [output, status] = mkoctfile(args{:});
catch failure
  setenv('CXXFLAGS', saved);
  rethrow(failure);
end
setenv('CXXFLAGS', saved);
if status ~= 0
  error('larch:build', 'larch_build: mkoctfile failed for %s:\n%s', target, output);
end
if verbose && ~isempty(output)
  fprintf('%s', output);
end
end

function build_matlab(root, sources, build, version, outdir, name, verbose)
% -compatibleArrayDims: the plug-ins use MATLAB's 32-bit "_700" calls.
args = {'-compatibleArrayDims', '-DLARCH_HOST_MATLAB', ['-DLARCH_BUILD=' build], ['-DLARCH_VERSION=' version], ...
        ['-I' root], 'CXXFLAGS=$CXXFLAGS -std=c++17', 'CXXOPTIMFLAGS=-O2 -DNDEBUG', ...
        '-outdir', outdir, '-output', name, sources{:}};
if verbose
  args = [{'-v'}, args];
else
  args = [{'-silent'}, args];
end
mex(args{:});
end
