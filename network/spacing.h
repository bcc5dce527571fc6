// Voxel spacing: the image taken as samples of a scene at steps h0, h1, h2
// (in any one physical unit) along its first, second and third extent, and
// the column weights that make the energy that of the scene, per unit of
// volume.
//
// The weights. At spacing 1 the presets weigh a column of offset o (in steps)
// 1 / |o|: 1 along an axis, 1/sqrt(2) across a face diagonal, 1/sqrt(3)
// across a cube diagonal. An arc's term w |u(p + o) - u(p)| is then the
// difference quotient of u along the column's direction, and a pixel's edge
// terms are the sum, over the neighbourhood's directions, of u's absolute
// derivative along each (which, averaged over the directions of the
// gradient, is s |grad u|: lambda/choose.h). At spacing h the column joins
// voxel centres d = (o0 h0, o1 h1, o2 h2) apart, the derivative along its
// direction is |u(p + o) - u(p)| / |d|, and each voxel stands for
// V = h0 h1 h2 of the volume: the scene's edge term is V |u(p + o) - u(p)| / |d|
// and its data term V Lambda (u - f)^2 (or V Lambda |u - f|). Divided by V,
// the energy per unit of volume keeps Lambda as it is and weighs the column
//   w' = 1 / |d|,   1 / h_i along axis i.
// A description's own column, of weight w, gives its direction the density
// w |o|; it keeps that density at any spacing:
//   w' = w |o| / |d|,
// which is the above for the presets and leaves every weight as it is at
// spacing 1 (|o| / |d| is then exactly 1: the same sums are taken).
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "network/problem.h"

namespace larch {

// The steps along the first, second and third extent of the problem.
using Spacing = std::array<double, 3>;

// The weight of column at spacing: column.weight |o| / |d| (the note above);
// the zero column keeps its weight.
double spacedWeight(const Column& column, const Spacing& spacing);

// count values for an image of dimensions axes (2 or 3; 0 when the image is
// not known yet: 2 or 3 values), each finite and > 0. Returns "" when they
// are, else the message, naming the argument as name.
std::string spacingProblem(const double* values, std::size_t count, int dimensions,
                           const std::string& name);

// Gives problem.columns their weights at spacing and records it in
// problem.spacing; the problem's columns are taken as at spacing 1. Returns
// "", or the message (naming the argument as name) when a weight would
// exceed the largest one the solver takes, or when the problem carries
// per-arc weights and the spacing is not 1 along every axis; the problem is
// then as it was.
std::string applySpacing(Problem& problem, const Spacing& spacing, const std::string& name);

}  // namespace larch
