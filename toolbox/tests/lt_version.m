function version = lt_version()
% The version the plug-ins print: the project version of the CMake build,
% read from the checkout this folder lies in.
root = fileparts(fileparts(fileparts(mfilename('fullpath'))));
text = fileread(fullfile(root, 'CMakeLists.txt'));
found = regexp(text, 'project\(larch\s+VERSION\s+([0-9.]+)', 'tokens', 'once');
assert(~isempty(found), 'no project version in %s', fullfile(root, 'CMakeLists.txt'));
version = found{1};
end
