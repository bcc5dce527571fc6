function varargout = larch_bin_map(varargin)
%LARCH_BIN_MAP  Exact TV_L2 denoising of logical images, a per-pixel Lambda.
%   U = LARCH_BIN_MAP(F, LAMBDA, NBHD) returns the logical image U that minimises
%
%     E(U) = sum over arcs p->q of  w * max(U(p) - U(q), 0)
%          + sum over pixels p of  LAMBDA(p) * (U(p) - F(p))^2
%
%   over all logical images (a constant F is returned unchanged). Where
%   several images attain the minimum, U is the pointwise smallest of them.
%   The minimiser is exact: it is computed by parametric maximum flow
%   over the grey levels, not approached by iterations.
%
%   Arguments
%     F       logical, full (not sparse), 2-D (M x N) or 3-D (M x N x S),
%             with M >= 2 and N >= 2.
%     LAMBDA  double array of the size of F (the same number of dimensions
%             and the same extents), full, one weight per pixel, every
%             value finite and >= 0. 0 leaves a pixel free; larger values
%             hold U(p) closer to F(p).
%     NBHD    the neighbourhood description: a full double matrix with one
%             column per out-going arc, at most 32 columns, 4 rows for a
%             2-D F and 5 rows for a 3-D F:
%               row 1  arc type, always 1
%               row 2  weight w of the arc (finite, >= 0)
%               row 3  offset along the 1st dimension (down the rows)
%               row 4  offset along the 2nd dimension (across the columns)
%               row 5  offset along the 3rd dimension (3-D only)
%             Offsets are whole numbers. A column gives an arc from every
%             pixel p to the pixel p + offset wherever that lies inside F.
%             The negation of every column must be a column too. When both
%             carry the same weight w, a pair of neighbours p, q adds
%             w * |U(p) - U(q)| to E. LARCH_NEIGHBORHOOD returns the usual
%             descriptions (4 and 8 in 2-D, 6 and 26 in 3-D).
%
%   Result
%     U       logical, of exactly the size of F (a volume stays a volume).
%
%   Example: the 4-neighbourhood at weight 1, which is LARCH_NEIGHBORHOOD(4):
%
%     nbhd = [ 1  1  1  1      % type
%              1  1  1  1      % weight
%              1 -1  0  0      % row offset
%              0  0  1 -1 ];   % column offset
%     f = rand(64) > 0.5;  f(17:48, 17:48) = rand(32) > 0.1;
%     lambda = 0.5 * ones(size(f));  lambda(1:8, :) = 0;  % top rows free
%     u = larch_bin_map(f, lambda, nbhd);
%
%   A 3-D volume takes a 5-row description, for instance
%   larch_bin_map(v, lambdaMap, larch_neighborhood(6)).
%
%   Console: every call prints a banner with the model (1-bit TV_L2), the
%   version and the number of neighbours; then, for a non-constant F, the
%   times of its stages and the push-relabel statistics, or for a constant F
%   " Output is equal to input".
%
%   Tolerance: residual capacities and excesses of at most
%   eps = min(1e-5, s / 100) count as none, s the smallest positive arc
%   weight or Lambda value (taken as at least 1e-300), so that rounding cannot
%   decide a tie; weights and Lambdas of 1e-3 or more all get 1e-5. When
%   every weight and Lambda value is a whole multiple of a unit q > eps and
%   no sum the solver forms reaches 2^53 q, U is exactly the minimiser;
%   otherwise E(U) exceeds the least energy by at most
%   2 * (L - 1) * eps * (2 * A + N), with L = max(F(:)) - min(F(:)) + 1
%   levels, A arcs and N pixels.
%
%   Threads: a call solves on the cores this process may run on (fewer for
%   small images). LARCH_THREADS=N in the environment of the host, set
%   before it starts, chooses N threads; LARCH_THREADS=1 solves on the
%   calling thread alone. The result and the statistics do not depend on
%   it; with more than one thread the times printed are wall-clock times.
%
%   Errors: a wrong argument raises an error naming it, which try/catch
%   catches. When memory runs out the call prints "Run-time ERROR: ", the
%   allocation that failed and the size of the graph, and returns no result
%   (so U = ... raises an error and leaves U undefined); so does a
%   negative value in LAMBDA ("Found negative Lambda value") or a NaN or
%   infinite one ("Found non-finite Lambda value").
%
%   See also LARCH_BIN, LARCH_U8, LARCH_U16, LARCH_U8_MAP, LARCH_U16_MAP,
%            LARCH_NEIGHBORHOOD, LARCH_BUILD, LARCH_EXAMPLE.

% The plug-in itself is the MEX file of the same name. Octave shows no help
% for a MEX file, so larch_build puts it in private/ there, and this file,
% found first, hands the call on unchanged. MATLAB gets the MEX file beside
% this one, calls it directly and reads only the help above.
persistent built
if isempty(built)
  here = fileparts(mfilename('fullpath'));
  if ~exist(fullfile(here, 'private', ['larch_bin_map.' mexext()]), 'file')
    error('larch:notBuilt', 'larch_bin_map: the plug-in is not built; run larch_build first.');
  end
  built = true;
end
[varargout{1:nargout}] = larch_bin_map(varargin{:});
end
