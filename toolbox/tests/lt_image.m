function f = lt_image(plugin, values)
% VALUES (doubles) as an image of PLUGIN's class.
if strcmp(plugin.cls, 'logical')
  f = logical(values);
else
  f = cast(values, plugin.cls);
end
end
