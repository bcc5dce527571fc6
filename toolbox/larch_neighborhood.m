function nbhd = larch_neighborhood(connectivity)
%LARCH_NEIGHBORHOOD  The usual neighbourhood descriptions of the Larch plug-ins.
%   NBHD = LARCH_NEIGHBORHOOD(C) returns the neighbourhood description for
%   connectivity C, ready to pass as the third argument of LARCH_BIN,
%   LARCH_U8, LARCH_U16 and their _MAP variants:
%
%     C = 4   2-D, 4 x 4:   (1,0) (-1,0) (0,1) (0,-1), weight 1
%     C = 8   2-D, 4 x 8:   the four of C = 4, then the diagonals
%                           (1,1) (-1,-1) (1,-1) (-1,1), weight 1/sqrt(2)
%     C = 6   3-D, 5 x 6:   (1,0,0) (-1,0,0) (0,1,0) (0,-1,0) (0,0,1) (0,0,-1),
%                           weight 1
%     C = 26  3-D, 5 x 26:  every non-zero offset (d1,d2,d3) in {-1,0,1}^3,
%                           with d3 in the outer, d2 in the middle and d1 in the
%                           inner loop, each from -1 to 1; weight 1 along an
%                           axis, 1/sqrt(2) across a face diagonal and
%                           1/sqrt(3) across a cube diagonal
%
%   Offsets are (row, column) in 2-D and (row, column, slice) in 3-D. Each
%   column is [1; weight; offsets]: row 1 is the arc type (always 1), row 2
%   the weight, rows 3 to 5 the offsets. Every offset comes with its
%   negation at the same weight, so each pair of neighbours p, q adds
%   weight * |U(p) - U(q)| to the energy. The weights approximate the
%   Euclidean length of a boundary.
%
%   Scale the weights to change the strength of the smoothing, or edit
%   columns for an anisotropic model, for example
%
%     nbhd = larch_neighborhood(8);
%     nbhd(2, :) = 2 * nbhd(2, :);            % twice the smoothing
%     u = larch_u8(f, 0.05, nbhd);
%
%   See also LARCH_U8, LARCH_BIN, LARCH_U16, LARCH_EXAMPLE.

if nargin ~= 1 || ~isnumeric(connectivity) || ~isscalar(connectivity)
  error('larch:neighborhood', 'larch_neighborhood: give one connectivity, 4, 8, 6 or 26.');
end
switch connectivity
  case 4
    nbhd = axial2d();
  case 8
    d = 1 / sqrt(2);
    nbhd = [axial2d(), [1 1 1 1; d d d d; 1 -1 1 -1; 1 -1 -1 1]];
  case 6
    nbhd = [ones(1, 6); ones(1, 6); ...
            1 -1  0  0  0  0; ...
            0  0  1 -1  0  0; ...
            0  0  0  0  1 -1];
  case 26
    nbhd = zeros(5, 26);
    k = 0;
    for d3 = -1:1
      for d2 = -1:1
        for d1 = -1:1
          taxi = abs(d1) + abs(d2) + abs(d3);
          if taxi == 0
            continue;
          end
          k = k + 1;
          nbhd(:, k) = [1; 1 / sqrt(taxi); d1; d2; d3];
        end
      end
    end
  otherwise
    error('larch:neighborhood', ...
          'larch_neighborhood: the connectivity must be 4 or 8 (2-D) or 6 or 26 (3-D).');
end
end

function nbhd = axial2d()
nbhd = [1 1 1 1; 1 1 1 1; 1 -1 0 0; 0 0 1 -1];
end
