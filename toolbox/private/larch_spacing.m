function spacing = larch_spacing(value, who, id)
% The 'spacing' option's value as larch_run takes it: a column of steps. Its
% length and values are checked by the core, which knows what is solved.
if ~isnumeric(value) || ~isreal(value) || issparse(value) || ~(isvector(value) || isempty(value))
  error(id, '%s: ''spacing'' must be a vector of steps, one per dimension', who);
end
spacing = double(value(:));
end
