function lt_check_error(p, args, outputs, printed, message)
% Calls plug-in P with ARGS asking for OUTPUTS results (0, 1 or 2) and checks
% the argument error: an Octave error whose message is the plug-in's name and
% MESSAGE, after exactly the banner and PRINTED on the console, and no output
% assigned.
switch outputs
  case 0, call = 'p.fn(args{:});';
  case 1, call = 'y = p.fn(args{:});';
  case 2, call = '[y, z] = p.fn(args{:});';
end
caught = [];
text = evalc(['try, ' call ' catch caught, end']);
what = sprintf('%s, "%s"', p.name, message);
assert(~isempty(caught), '%s: no error raised', what);
expected = [p.name ': ' message];
assert(strcmp(caught.message, expected), '%s: the error was\n[%s]\nexpected\n[%s]', what, ...
       caught.message, expected);
assert(strcmp(text, [lt_banner(p) printed]), '%s: the console showed\n[%s]\nexpected\n[%s]', what, ...
       text, [lt_banner(p) printed]);
assert(~exist('y', 'var') && ~exist('z', 'var'), '%s: an output was assigned', what);
end
