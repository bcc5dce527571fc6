function test_lambda_bounds()
% The accepted ranges: a scalar Lambda from 1e-300 to 1e300, Lambda map values
% and weights up to 1e300. Values at the ends are solved (the image
% [0 top; top 0] is kept by a dominant Lambda and flattened to the lower of
% the two constants nearest its mean by dominant weights or a tiny Lambda);
% values just beyond are an Octave error naming the range. And a Lambda map
% is judged by its values, not by the image: a constant image gets the same
% answer as a two-level one.
n4 = larch_neighborhood(4);
line4 = sprintf('Each node is connected to %d neighbors.\n', 4);
scalar_range = 'The 2nd input arguement (Lambda) must lie between 1e-300 and 1e+300.';
map_range = 'The 2nd input arguement (Lambda) must hold values between 0 and 1e+300.';
weight_range = 'Row 2 of the 3rd input arguement must use values between 0 and 1e+300.';
above = 1e300 + eps(1e300);
below = 1e-300 - eps(1e-300);
for p = lt_plugins()
  f = lt_image(p, [0 p.top; p.top 0]);
  flat = lt_image(p, floor(p.top / 2) * ones(2));
  ones_ = lt_lambda(p, 1, size(f));
  if p.map
    for value = [above, 1e308, realmax]
      lambda = ones(2);
      lambda(end) = value;
      lt_check_error(p, {f, lambda, n4}, 1, '', map_range);
    end
    expect(p, f, 1e300 * ones(2), n4, f, 'map values 1e300');
  else
    for value = [above, 1e306, realmax, below, 1e-323]
      lt_check_error(p, {f, value, n4}, 1, '', scalar_range);
    end
    expect(p, f, 1e300, n4, f, 'Lambda 1e300');
    expect(p, f, 1e-300, n4, flat, 'Lambda 1e-300');
  end
  for value = [above, realmax]
    heavy = n4;
    heavy(2, end) = value;
    lt_check_error(p, {f, ones_, heavy}, 1, line4, weight_range);
  end
  heavy = n4;
  heavy(2, :) = 1e300;
  expect(p, f, ones_, heavy, flat, 'weights 1e300');
end

% The same bad map on a constant and on a two-level image.
for p = lt_plugins()
  if ~p.map
    continue;
  end
  for value = [-0.25, -Inf, NaN, Inf, 1e301]
    answers = {};
    for image = {lt_image(p, p.top * ones(3)), lt_image(p, p.top * [1 1 1; 1 0 1; 1 1 1])}
      lambda = 0.5 * ones(3);
      lambda(5) = value;
      caught = [];
      f = image{1};
      text = evalc('try, y = p.fn(f, lambda, n4); catch caught, end');
      what = sprintf('%s, map value %g', p.name, value);
      assert(~isempty(caught), '%s: no error', what);
      assert(~exist('y', 'var'), '%s: an output was assigned', what);
      answers{end + 1} = [text '|' caught.message];
      clear y;
    end
    assert(strcmp(answers{1}, answers{2}), '%s: the constant image answered\n[%s]\nthe other\n[%s]', ...
           what, answers{1}, answers{2});
    if value > 1e300 && isfinite(value)
      expected = [p.name ': ' map_range];
    elseif value < 0
      expected = [lt_banner(p, 4) 'Run-time ERROR: Found negative Lambda value'];
    else
      expected = [lt_banner(p, 4) 'Run-time ERROR: Found non-finite Lambda value'];
    end
    assert(~isempty(strfind(answers{1}, expected)), '%s: expected\n[%s]\nin\n[%s]', what, expected, answers{1});
  end
end
end

function expect(p, f, lambda, nbhd, expected, what)
evalc('u = p.fn(f, lambda, nbhd);');
assert(isequal(u, expected), '%s, %s: the output was\n%s', p.name, what, mat2str(double(u)));
end
