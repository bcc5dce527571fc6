// The tool's per-arc weights (--arc-weights FILE): a weight for every arc of
// the image, read from a float TIFF or a NumPy .npy file and put in the
// solver's order (Problem::arcWeights). The values themselves are judged by
// the core's front door.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace larch::tool {

// The weights of an image of width x height pixels on pages pages and a
// neighbourhood of columns columns, in either of two forms, told apart by
// their first bytes:
//
// * a TIFF of one 32- or 64-bit float sample per pixel, in strips, with
//   columns x pages pages of width x height: page k * pages + z holds column
//   k's weights on the image's page z, row-major as the image's pixels;
// * a .npy file (format version 1, 2 or 3) of little-endian float32 or
//   float64 ('<f4', '<f8'), in C or Fortran order, of shape (columns,
//   height, width), or (columns, pages, height, width) for a volume: NumPy's
//   axis order for an image, its first axis the column.
//
// Either way the weight at column k, pixel (x, y, z) is that of the arc from
// the pixel along the neighbourhood's column k (its rows 3, 4 and 5 step
// along y, x and z). Returns them in the solver's order: block k of width x
// height x pages values, pixel (x, y, z) at y + height * (x + width * z).
// Reads no more than the values expected. Throws ToolError (kBadInput).
std::vector<double> readArcWeights(const std::string& path, int width, int height, int pages,
                                   int columns);

}  // namespace larch::tool
