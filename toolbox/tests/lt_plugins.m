function p = lt_plugins()
% The six plug-ins as the toolbox tests see them: name, image class, model
% string of the banner, whether Lambda is a per-pixel map, and the range of
% levels its class holds.
names  = {'larch_bin', 'larch_u8', 'larch_u16', 'larch_bin_map', 'larch_u8_map', 'larch_u16_map'};
class_ = {'logical',   'uint8',    'uint16',    'logical',       'uint8',        'uint16'};
model  = {'1-bit',     '8-bit',    '16-bit',    '1-bit',         '8-bit',        '16-bit'};
top    = [1, 255, 65535, 1, 255, 65535];
for k = 1:6
  p(k).name = names{k};
  p(k).cls = class_{k};
  p(k).model = [model{k} ' TV_L2'];
  p(k).map = k > 3;
  p(k).top = top(k);
  p(k).fn = str2func(names{k});
end
end
