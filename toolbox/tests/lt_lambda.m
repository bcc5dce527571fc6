function lambda = lt_lambda(plugin, map, sz)
% The Lambda argument of PLUGIN: MAP itself for a map plug-in, else its first
% element; a scalar MAP given to a map plug-in is spread over SZ.
if plugin.map
  lambda = map;
  if isscalar(lambda)
    lambda = lambda * ones(sz);
  end
else
  lambda = map(1);
end
end
