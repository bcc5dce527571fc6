function test_console()
% What a call shows on Octave's console, captured with evalc: the banner,
% the version, the neighbourhood line, then the timing report and the
% push-relabel statistics in their exact layout, or for a constant image
% " Output is equal to input" alone; and two calls in a row alike.
for p = lt_plugins()
  report(p);
  constant_road(p);
  twice(p);
end
end

% Levels 1..5 (0..1 for a logical image): ceil(log2(levels)) depths of the
% threshold tree, so one level split fewer.
function report(p)
if strcmp(p.cls, 'logical')
  values = [0 1 1; 0 0 1];
  splits = 0;
else
  values = [1 5 2; 3 4 1];
  splits = 2;
end
volume = cat(3, values, fliplr(values));
cases = {values, larch_neighborhood(8)
         volume, larch_neighborhood(26)};
for k = 1:rows(cases)
  [v, nbhd] = cases{k, :};
  f = lt_image(p, v);
  text = evalc('u = p.fn(f, lt_lambda(p, 0.5, size(f)), nbhd);');
  assert(isequal(size(u), size(f)), '%s: size %s', p.name, mat2str(size(u)));
  time = '(\d+\.\d{6})';
  counter = '( {0,9}\d{1,10})';  % one "%10ld" field
  pattern = [regexptranslate('escape', lt_banner(p, columns(nbhd))) ...
             ' Graph_init time = ' time ' \n' ...
             ' Pixel_bckt time = ' time ' \n' ...
             ' Genrl_init section time = ' time ' \n' ...
             ' Param_flow time = ' time ' \(with (\d+) updates\) \n' ...
             ' Total time = ' time ' \n' ...
             ' Preflow algorithm statistics:\n' ...
             ' pushes:      ' counter '\n' ...
             ' relabels:    ' counter '\n' ...
             ' gaps:        ' counter '\n' ...
             ' gap nodes:   ' counter '\n' ...
             '\n'];
  [first, last, tokens] = regexp(text, pattern, 'once', 'start', 'end', 'tokens');
  assert(~isempty(first) && first == 1 && last == length(text), ...
         '%s: console text not in the expected layout:\n%s', p.name, text);
  seconds = str2double(tokens([1 2 3 4 6]));
  assert(str2double(tokens{5}) == splits, '%s: %s updates, expected %d', p.name, tokens{5}, splits);
  for t = 7:10
    assert(length(tokens{t}) == 10, '%s: counter "%s" is not 10 wide', p.name, tokens{t});
  end
  % The two readings around Pixel_bckt are taken back to back; the four
  % intervals tile the total.
  assert(seconds(2) < 1e-3, '%s: Pixel_bckt time %g', p.name, seconds(2));
  assert(abs(sum(seconds(1:4)) - seconds(5)) <= 3e-6, '%s: times do not add up:\n%s', p.name, text);
end
end

function constant_road(p)
if strcmp(p.cls, 'logical')
  levels = [0 1];
else
  levels = [0 7 p.top];
end
for level = levels
  for sz = {[3 4], [2 3 2]}
    f = lt_image(p, level * ones(sz{1}));
    nbhd = larch_neighborhood(4 + 2 * (numel(sz{1}) == 3));
    text = evalc('u = p.fn(f, lt_lambda(p, 1, size(f)), nbhd);');
    expected = [lt_banner(p, columns(nbhd)) ' Output is equal to input'];
    assert(strcmp(text, expected), '%s, constant %d: console text\n[%s]\nexpected\n[%s]', ...
           p.name, level, text, expected);
    assert(strcmp(class(u), p.cls) && isequal(size(u), size(f)) && isequal(u, f), ...
           '%s, constant %d: output differs from the input', p.name, level);
  end
end
end

% The second call of a plug-in starts from what the first left behind; both
% must print and return the same (the times aside).
function twice(p)
v = mod(magic(6), 4) + 2 * (p.top > 1);
f = lt_image(p, v);
lambda = lt_lambda(p, 0.25, size(f));
nbhd = larch_neighborhood(8);
first = evalc('u1 = p.fn(f, lambda, nbhd);');
second = evalc('u2 = p.fn(f, lambda, nbhd);');
assert(isequal(u1, u2), '%s: two calls in a row differ', p.name);
untimed = @(text) regexprep(text, '\d+\.\d{6}', 'T');
assert(strcmp(untimed(first), untimed(second)), '%s: the second call printed\n%s\nthe first\n%s', ...
       p.name, second, first);
end
