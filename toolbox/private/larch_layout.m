function [nbhd, planes] = larch_layout(f, nbhd, who, id)
% How F is solved for the neighbourhood argument NBHD ([] when omitted, a
% preset number or a description): the description matrix, and PLANES, true
% when each of F's planes F(:,:,k) is solved on its own.
%
% The description decides: a 2-D one (4 rows, or 4 and 8) on an M x N x S
% array solves its S planes one by one (the channels of a colour image); a
% 3-D one (5 rows, or 6 and 26) solves the volume. Omitted, it is 4 for a
% 2-D F and for an M x N x 3 F, which Octave and MATLAB take for a colour
% image, and 6 for every other volume.
slices = size(f, 3);
if isempty(nbhd)
  if slices == 1 || slices == 3
    nbhd = 4;
  else
    nbhd = 6;
  end
end
if isnumeric(nbhd) && isscalar(nbhd)
  if ~any(nbhd == [4, 8, 6, 26])
    error(id, '%s: NBHD must be 4 or 8 (2-D), 6 or 26 (3-D), or a description', who);
  end
  nbhd = larch_neighborhood(nbhd);
end
if ~isa(nbhd, 'double') || issparse(nbhd) || ~isreal(nbhd) || ~ismatrix(nbhd) ...
    || ~(size(nbhd, 1) == 4 || (size(nbhd, 1) == 5 && slices > 1))
  if slices > 1
    error(id, '%s: NBHD must be a description with 4 rows (each plane) or 5 rows (the volume), or 4, 8, 6, 26', ...
          who);
  end
  error(id, '%s: NBHD must be a description with 4 rows for this image, or 4, 8', who);
end
planes = slices > 1 && size(nbhd, 1) == 4;
end
