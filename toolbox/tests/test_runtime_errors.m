function test_runtime_errors()
% The run-time road of the map plug-ins: a negative or non-finite value in
% the Lambda map is found while the network is seeded; the call prints
% "Run-time ERROR: " with the reason and returns without an output, which
% Octave reports as an error of the assignment, leaving the variable
% undefined. The plug-in then serves the next call as before.
for p = lt_plugins()
  if ~p.map
    continue;
  end
  f = lt_image(p, [0 1 1 0; 1 0 1 1] * min(p.top, 3));
  v = lt_image(p, cat(3, double(f), fliplr(double(f))));
  n4 = larch_neighborhood(4);
  n6 = larch_neighborhood(6);
  good = 0.5 * ones(size(f));
  before = quiet(p, f, good, n4);
  cases = {f, n4, numel(f), -0.25, 'Found negative Lambda value'
           f, n4, 1, -Inf, 'Found negative Lambda value'
           v, n6, numel(v), NaN, 'Found non-finite Lambda value'
           v, n6, 3, Inf, 'Found non-finite Lambda value'};
  for k = 1:rows(cases)
    [image, nbhd, where, value, reason] = cases{k, :};
    lambda = 0.5 * ones(size(image));
    lambda(where) = value;
    caught = [];
    text = evalc('try, y = p.fn(image, lambda, nbhd); catch caught, end');
    what = sprintf('%s, Lambda %g', p.name, value);
    expected = [lt_banner(p, columns(nbhd)) 'Run-time ERROR: ' reason];
    assert(strcmp(text, expected), '%s: the console showed\n[%s]\nexpected\n[%s]', what, text, expected);
    assert(~isempty(caught), '%s: the missing output raised no error', what);
    assert(~isempty(strfind(caught.message, 'undefined')), '%s: unexpected error "%s"', what, caught.message);
    assert(~exist('y', 'var'), '%s: an output was assigned', what);
    assert(isequal(quiet(p, f, good, n4), before), '%s: the next call differs', what);
  end
end
% Octave's own answer to a MEX function that leaves its output unset, called
% directly rather than through the toolbox's function.
here = pwd();
cd(fullfile(fileparts(which('larch_u8_map')), 'private'));
try
  clear('larch_u8_map');  % found again from the new current folder
  caught = [];
  lambda = [1 1; -1 1];
  evalc('try, y = larch_u8_map(uint8([1 2; 3 4]), lambda, larch_neighborhood(4)); catch caught, end');
  cd(here);
  clear('larch_u8_map');
catch failure
  cd(here);
  rethrow(failure);
end
assert(~isempty(caught) && strcmp(caught.message, 'value on right hand side of assignment is undefined'), ...
       'direct MEX call: unexpected error "%s"', caught.message);
assert(~exist('y', 'var'), 'direct MEX call: an output was assigned');
end

function u = quiet(p, f, lambda, nbhd)
evalc('u = p.fn(f, lambda, nbhd);');
end
