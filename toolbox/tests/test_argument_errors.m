function test_argument_errors()
% Every argument rule of the six plug-ins as Octave shows it: an Octave error
% that try/catch catches, whose message is the plug-in's name and the rule's
% text, after exactly the console text that comes before it (the banner, a
% notice for the two rules that print one, the neighbourhood line for the
% rules checked after it); no output is assigned. And the arguments at the
% edges of the rules that are accepted.
for p = lt_plugins()
  for c = cases(p)'
    lt_check_error(p, c{:});
  end
  accepted(p);
end
% 68.9 million pixels with 32 columns make more arcs than 32 bits count; the
% description is refused before anything of that size is allocated.
p = lt_plugins()(1);
lt_check_error(p, {false(8300), 0.5, many_columns()}, 1, ...
               sprintf('Each node is connected to %d neighbors.\n', 32), ...
               'The 3rd input arguement (neighborhood description) gives this image too many arcs (at most 2147483646).');
end

% 32 columns: 16 offsets and their negations.
function n32 = many_columns()
offsets = [1 0; 0 1; 1 1; 1 -1; 2 0; 0 2; 2 1; 1 2; 2 -1; 1 -2; 2 2; 2 -2; 3 0; 0 3; 3 1; 1 3]';
n32 = [ones(2, 32); offsets, -offsets];
end

% {arguments, outputs asked for, console text after the banner, message}
function list = cases(p)
f = lt_image(p, [0 1 1; 1 0 1]);
v = lt_image(p, cat(3, [0 1 1; 1 0 1], [1 1 0; 0 0 1]));
lam = lt_lambda(p, 0.5, size(f));
lamv = lt_lambda(p, 0.5, size(v));
n4 = larch_neighborhood(4);
n6 = larch_neighborhood(6);
switch p.cls
  case 'logical', other = uint8(f);
  case 'uint8', other = uint16(f);
  case 'uint16', other = uint8(f);
end
inputs = 'This function requires 3 input arguements.';
count = 'The number of input arguements is incorrect.';
outputs = 'This function requires 1 output arguement.';
line4 = sprintf('Each node is connected to %d neighbors.\n', 4);
line6 = sprintf('Each node is connected to %d neighbors.\n', 6);
list = {
  {f, lam}, 1, inputs, count
  {f, lam, n4, 1}, 1, inputs, count
  {}, 1, inputs, count
  {f, lam, n4}, 0, '', outputs
  {f, lam, n4}, 2, '', outputs
  {other, lam, n4}, 1, sprintf('Input shoud be of type: %s\n', p.cls), 'The 1st input arguement has wrong type.'
  {double(f), lam, n4}, 1, sprintf('Input shoud be of type: %s\n', p.cls), 'The 1st input arguement has wrong type.'
  {lt_image(p, reshape(mod(1:16, 2), [2 2 2 2])), lam, n4}, 1, '', 'The 1st input arguement (input image) must be either two or three dimensional.'
  {lt_image(p, [0 1 1]), lam, n4}, 1, '', 'The 1st and 2nd dimensions of input image must be at least 2.'
  {lt_image(p, [0; 1; 1]), lam, n4}, 1, '', 'The 1st and 2nd dimensions of input image must be at least 2.'
  {lt_image(p, reshape([0 1 1 0 1 0], [1 3 2])), lam, n6}, 1, '', 'The 1st and 2nd dimensions of input image must be at least 2.'
  {lt_image(p, zeros(2, 2, 0)), lam, n6}, 1, '', 'The 3rd dimension of input image must be at least 1.'
  {f, lam, single(n4)}, 1, '', 'The 3rd input arguement (neighborhood description) must be a double maxtrix.'
  {f, lam, sparse(n4)}, 1, '', 'The 3rd input arguement (neighborhood description) cannot be sparse.'
  {f, lam, cat(3, n4, n4)}, 1, '', 'The 3rd input arguement (neighborhood description) must be two dimensional.'
  {f, lam, n6}, 1, '', 'The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.'
  {v, lamv, n4}, 1, '', 'The 3rd input arguement (neighborhood description) must have 5 rows for 3D images.'
  {f, lam, repmat(n4, 1, 9)(:, 1:33)}, 1, '', 'At most 32 out-going arcs are allowed for each pixel (can be extended later)!'
  {f, lam, column(n4, 1, 2)}, 1, line4, 'Only type 1 (out-going) arcs are allowed in the neighborhood specification.'
  {f, lam, column(n4, 1, NaN)}, 1, line4, 'Only type 1 (out-going) arcs are allowed in the neighborhood specification.'
  {f, lam, column(column(n4, 1, 2), 3, 1.5)}, 1, line4, 'Only type 1 (out-going) arcs are allowed in the neighborhood specification.'
  {f, lam, column(n4, 3, 1.5)}, 1, line4, 'Rows 3 and 4 of the 3rd input arguement must use integer values.'
  {f, lam, column(n4, 4, Inf)}, 1, line4, 'Rows 3 and 4 of the 3rd input arguement must use integer values.'
  {f, lam, column(n4, 3, 2^31)}, 1, line4, 'Rows 3 and 4 of the 3rd input arguement must use integer values.'
  {v, lamv, column(n6, 5, 0.5)}, 1, line6, 'Rows 3, 4, and 5 of the 3rd input arguement must use integer values.'
  {v, lamv, column(n6, 3, NaN)}, 1, line6, 'Rows 3, 4, and 5 of the 3rd input arguement must use integer values.'
  {f, lam, column(n4, 2, -1)}, 1, line4, 'Row 2 of the 3rd input arguement must use non-negative finite values.'
  {f, lam, column(n4, 2, NaN)}, 1, line4, 'Row 2 of the 3rd input arguement must use non-negative finite values.'
  {f, lam, column(n4, 2, Inf)}, 1, line4, 'Row 2 of the 3rd input arguement must use non-negative finite values.'
  {f, lam, n4(:, [1 2 3])}, 1, sprintf('Each node is connected to %d neighbors.\n', 3), 'The 3rd input arguement (neighborhood description) must list the negation of every column.'
  {f, lam, n4(:, [1 2 1 2 1 2])}, 1, sprintf('Each node is connected to %d neighbors.\n', 6), 'The 3rd input arguement (neighborhood description) may list a column and its negation at most twice each, and the zero column at most once.'
  {f, lam, [n4, [1 1 0 0]', [1 1 0 0]']}, 1, sprintf('Each node is connected to %d neighbors.\n', 6), 'The 3rd input arguement (neighborhood description) may list a column and its negation at most twice each, and the zero column at most once.'
};
if strcmp(p.cls, 'logical')  % Octave has sparse arrays of logical and double only
  list(end + 1, :) = {{sparse(f), lam, n4}, 1, '', 'The input matrix cannot be sparse.'};
end
if p.map
  list = [list; {
    {f, single(lam), n4}, 1, '', 'The 2nd input arguement (Lambda) must be a double matrix.'
    {f, uint8(lam), n4}, 1, '', 'The 2nd input arguement (Lambda) must be a double matrix.'
    {f, sparse(lam), n4}, 1, '', 'The 2nd input arguement (Lambda) cannot be sparse.'
    {f, 0.5, n4}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {f, lam', n4}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {f, [lam; lam], n4}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {f, lamv, n4}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {v, lam, n6}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {v, cat(3, lamv, lam), n6}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {v, lamv([1 2 1], :, :), n6}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
    {v, lamv(:, [1 2 3 1], :), n6}, 1, '', 'The 1st and 2nd input arguements must have the same dimension.'
  }];
else
  list = [list; {
    {f, single(0.5), n4}, 1, '', 'The 2nd input arguement (Lambda) must be a double scalar.'
    {f, uint8(1), n4}, 1, '', 'The 2nd input arguement (Lambda) must be a double scalar.'
    {f, [], n4}, 1, '', 'The 2nd input arguement (Lambda) cannot be empty.'
    {f, zeros(0, 3), n4}, 1, '', 'The 2nd input arguement (Lambda) cannot be empty.'
    {f, 0, n4}, 1, '', 'The 2nd input arguement (Lambda) must be strictly positive.'
    {f, -1, n4}, 1, '', 'The 2nd input arguement (Lambda) must be strictly positive.'
    {f, -Inf, n4}, 1, '', 'The 2nd input arguement (Lambda) must be strictly positive.'
    {f, [-1 1], n4}, 1, '', 'The 2nd input arguement (Lambda) must be strictly positive.'
    {f, NaN, n4}, 1, '', 'The 2nd input arguement (Lambda) must be finite.'
    {f, Inf, n4}, 1, '', 'The 2nd input arguement (Lambda) must be finite.'
  }];
end
end

function nbhd = column(nbhd, row, value)
nbhd(row, 1) = value;
end

% The edges of the rules that pass: a Lambda array whose first element is
% used, exactly 32 columns, no columns at all (every pixel stands alone and
% keeps its value), a Lambda map of zeros, and a small scalar Lambda.
function accepted(p)
values = [0 1 1 0; 1 0 1 1; 0 0 1 0];
if ~strcmp(p.cls, 'logical')
  values = values + 2 * fliplr(values) + p.top - 3;
end
f = lt_image(p, values);
lam = lt_lambda(p, 0.5, size(f));
n8 = larch_neighborhood(8);
[reference, text] = call(p, f, lam, n8);
if ~p.map
  assert(isequal(call(p, f, [0.5 -1 -1], n8), reference), '%s: 1 x 3 Lambda not read by its first element', p.name);
  assert(isequal(size(call(p, f, 1e-4, n8)), size(f)), '%s: Lambda 1e-4 refused', p.name);
else
  zero = call(p, f, zeros(size(f)), n8);
  assert(isequal(double(zero), repmat(double(min(f(:))), size(f))), ...
         '%s: a zero map must give the lowest level everywhere', p.name);
end
[u, text] = call(p, f, lam, many_columns());
assert(~isempty(strfind(text, sprintf('Each node is connected to 32 neighbors.\n'))), '%s: 32 columns', p.name);
assert(isequal(size(u), size(f)), '%s: 32 columns refused', p.name);
[u, text] = call(p, f, lam, zeros(4, 0));
assert(~isempty(strfind(text, sprintf('Each node is connected to 0 neighbors.\n'))), '%s: 0 columns', p.name);
assert(isequal(u, f), '%s: with no arcs every pixel must keep its value', p.name);
end

function [u, text] = call(p, f, lambda, nbhd)
text = evalc('u = p.fn(f, lambda, nbhd);');
end
