function text = lt_banner(plugin, columns)
% What every call of PLUGIN prints before its arguments are checked, and,
% with COLUMNS, the neighbourhood line that follows the checks of the sizes.
text = sprintf('\nParametric maximum flow algorithm (Larch) for the %s model.\nVersion %s\n\n', ...
               plugin.model, lt_version());
if nargin > 1
  text = [text sprintf('Each node is connected to %d neighbors.\n', columns)];
end
end
