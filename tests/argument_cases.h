// The tables of bad calls that the gateway tests and the reliability tests
// both run: every argument error with its notice and message, and every array
// of a run whose allocation can fail, with the text it is reported with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/embedded_host.h"
#include "network/neighborhoods.h"
#include "tests/inprocess.h"

namespace larch::cases {

// A call's arguments as host arrays. inputs() gives nrhs of them, the
// description standing in for any beyond the third.
struct CallArgs {
  // Start as the good arrays that usualArgs builds. An edit may write into one, change its extents
  // or replace it whole.
  host::Array image, lambda, description;
  // Number of outputs the call asks for; the usual value is 1, and the output cases set it to 0 or
  // 2.
  int nlhs = 1;
  // Number of inputs that inputs() hands over. Setting it alone changes the length of the argument
  // list, so the three arrays can stay good while the count is wrong.
  int nrhs = 3;
  // The pointers are borrowed from the three members, so this object has to outlive the returned
  // vector, and the vector has to be taken after the last edit that replaces an array.
  std::vector<const mxArray*> inputs() const {
    std::vector<const mxArray*> all{image.get(), lambda.get(), description.get()};
    // With nrhs 2 the description is cut off, with 3 nothing changes, and with 4 a second pointer
    // to the same description is added. nrhs must not be negative, since the cast would turn it
    // into a huge size.
    all.resize(static_cast<std::size_t>(nrhs), description.get());
    return all;
  }
};

// A neighborhood with 0 rows gets 4 instead, so one without columns becomes a 4 x 0 matrix and not
// a 0 x 0 one, keeping the row count of a 2-D description.
inline host::Array descriptionOf(const Neighborhood& n) {
  return host::makeDoubleMatrix(n.rows != 0 ? n.rows : 4, n.columns, n.values);
}

// A description from its columns, each of rows values.
inline host::Array columns(int rows, const std::vector<std::vector<double>>& cols) {
  std::vector<double> values;
  // Host matrices are stored column after column, so joining the lists gives the storage order
  // directly: value r of column c lands at c * rows + r. Each list must hold exactly rows values,
  // or the columns after it shift.
  for (const auto& c : cols) values.insert(values.end(), c.begin(), c.end());
  return host::makeDoubleMatrix(rows, static_cast<int>(cols.size()), values);
}

// A good call: an image of the given extents whose pixel k holds k % levels,
// Lambda 0.5 (one number, or a map of them), the 4- or 6-neighbourhood.
inline CallArgs usualArgs(const inprocess::BuildInfo& b, std::vector<int> dims, unsigned levels) {
  // The result is the base that argumentsOf edits. The cases rely on its shape: a 4 x 4
  // description for a 2-D image, a 5 x 6 one for a volume, and a Lambda that matches the build.
  // levels must not be 0, as it divides below.
  CallArgs a;
  a.image = host::makeArray(b.classId, dims);
  const std::size_t pixels = a.image->elementCount();
  for (std::size_t k = 0; k < pixels; ++k) {
    // With 3 rows and 2 levels the first image column holds 0 1 0 and the next 1 0 1, so
    // neighbours differ along both axes. Two levels also keep the values at 0 and 1, which fit
    // either pixel width.
    const unsigned v = static_cast<unsigned>(k % levels);
    // The write must use the width the build's class was allocated with. Writing bytes into a
    // 16-bit image would pack two pixels into one element and leave the second half of the array
    // unset by this loop.
    if (b.pixelSize == 2) host::dataOf<std::uint16_t>(a.image)[k] = static_cast<std::uint16_t>(v);
    else host::dataOf<std::uint8_t>(a.image)[k] = static_cast<std::uint8_t>(v);
  }
  // A map build gets a Lambda of exactly the image's extents. The map cases later break this match
  // on purpose, for example with 3 x 5 against a 3 x 4 image.
  if (b.lambdaMap) {
    a.lambda = host::makeArray(mxDOUBLE_CLASS, dims);
    for (std::size_t k = 0; k < pixels; ++k) host::dataOf<double>(a.lambda)[k] = 0.5;
  } else {
    a.lambda = host::makeScalar(0.5);
  }
  // The description follows the number of axes: three extents take the 6-neighbourhood with 5 rows
  // per column, two take the 4-neighbourhood with 4 rows. The two cases on a wrong row count
  // simply swap these.
  a.description = descriptionOf(neighborhood(dims.size() == 3 ? 6 : 4));
  return a;
}

// One bad call, kept as a change to a good one: argumentsOf builds the good arguments afresh and
// applies edit, so a case holds just what is wrong with it and no case sees another's changes. The
// expected texts stand beside it; noticeOf turns notice into its final form.
struct ArgumentCase {
  const char* what;
  // Which builds the case makes sense for: scalar means builds that take one Lambda number, map
  // those that take a Lambda per pixel. appliesTo decides.
  enum Scope { all, scalar, map } scope;
  bool volume;  // starts from a 3 x 2 x 3 volume, else from a 3 x 4 image
  // Receives the build as well, because a case that replaces the image often needs the class the
  // build accepts, so that the class check does not hide the error meant.
  std::function<void(CallArgs&, const inprocess::BuildInfo&)> edit;
  // Used as a printf format by noticeOf, so a literal percent sign would have to be doubled and
  // one %s is the most it may contain. It is empty where no notice is expected.
  const char* notice;  // printed after the banner; %s stands for the build's class name
  // Plain text, unlike notice: it is not run through a format.
  const char* message;
  bool afterOutEdges;  // found once out_edges exists, after the neighbourhood line
};

// Ask this before argumentsOf: an edit for the other kind of build would change a Lambda of the
// wrong shape.
inline bool appliesTo(const ArgumentCase& c, const inprocess::BuildInfo& b) {
  // For the two narrower scopes, both sides are true for a map case on a map build and both false
  // for a scalar case on a scalar build. A scalar case on a map build compares false with true and
  // is left out.
  return c.scope == ArgumentCase::all || (c.scope == ArgumentCase::map) == b.lambdaMap;
}

// The call of a case for a build, its arguments edited.
inline CallArgs argumentsOf(const ArgumentCase& c, const inprocess::BuildInfo& b) {
  // The edit has to come after the defaults, which would otherwise overwrite it. The sizes are
  // small but uneven, 18 pixels for the volume and 12 for the image, so rows and columns cannot be
  // confused.
  CallArgs a = usualArgs(b, c.volume ? std::vector<int>{3, 2, 3} : std::vector<int>{3, 4}, 2);
  c.edit(a, b);
  return a;
}

inline std::string noticeOf(const ArgumentCase& c, const inprocess::BuildInfo& b) {
  char text[200];
  // The class name is passed for notices without a %s too; printf ignores surplus arguments. The
  // size limit cuts a longer notice at 199 characters.
  std::snprintf(text, sizeof text, c.notice, b.className);
  return text;
}

// The table is built once, on the first call, and lives until the program ends, so callers may
// keep the reference and pointers to its rows.
inline const std::vector<ArgumentCase>& argumentCases() {
  using B = inprocess::BuildInfo;
  using host::dataOf;
  using host::makeArray;
  // Rows are filled by position: what, scope, volume, edit, notice, message, afterOutEdges. A
  // field added in the middle of ArgumentCase would shift them all. Edits that index the
  // description count column * rows + row from 0, so [3 * 4] is the type of the fourth column and
  // [1 * 4 + 2] the row offset of the second.
  static const std::vector<ArgumentCase> cases = {
      {"two inputs", ArgumentCase::all, false, [](CallArgs& a, const B&) { a.nrhs = 2; },
       "This function requires 3 input arguements.", "The number of input arguements is incorrect.",
       false},
      {"four inputs", ArgumentCase::all, false, [](CallArgs& a, const B&) { a.nrhs = 4; },
       "This function requires 3 input arguements.", "The number of input arguements is incorrect.",
       false},
      {"no output", ArgumentCase::all, false, [](CallArgs& a, const B&) { a.nlhs = 0; }, "",
       "This function requires 1 output arguement.", false},
      {"two outputs", ArgumentCase::all, false, [](CallArgs& a, const B&) { a.nlhs = 2; }, "",
       "This function requires 1 output arguement.", false},
      {"image of another build's class", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) {
         // Picks an integer class that is never the build's own: a uint8 build gets uint16, and a
         // build of another class gets uint8.
         a.image = makeArray(b.classId == mxUINT8_CLASS ? mxUINT16_CLASS : mxUINT8_CLASS, {3, 3});
       },
       "Input shoud be of type: %s\n", "The 1st input arguement has wrong type.", false},
      {"image of class int16", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.image = makeArray(mxINT16_CLASS, {3, 4}); },
       "Input shoud be of type: %s\n", "The 1st input arguement has wrong type.", false},
      {"double image", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.image = makeArray(mxDOUBLE_CLASS, {3, 3}); },
       "Input shoud be of type: %s\n", "The 1st input arguement has wrong type.", false},
      {"sparse image", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) { a.image = makeArray(b.classId, {3, 4}, true); }, "",
       "The input matrix cannot be sparse.", false},
      {"4-D image", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) { a.image = makeArray(b.classId, {2, 2, 2, 2}); }, "",
       "The 1st input arguement (input image) must be either two or three dimensional.", false},
      {"one row", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) { a.image = makeArray(b.classId, {1, 5}); }, "",
       "The 1st and 2nd dimensions of input image must be at least 2.", false},
      {"one column", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) { a.image = makeArray(b.classId, {5, 1, 3}); }, "",
       "The 1st and 2nd dimensions of input image must be at least 2.", false},
      {"no slices", ArgumentCase::all, false,
       [](CallArgs& a, const B& b) { a.image = makeArray(b.classId, {3, 3, 0}); }, "",
       "The 3rd dimension of input image must be at least 1.", false},
      {"too many pixels", ArgumentCase::scalar, false,
       [](CallArgs& a, const B& b) {
         a.image = makeArray(b.classId, {0, 0});  // extents only: nothing is read before the test
         // 65536 * 32768 is 2147483648, just 4 above the limit in the message. The case is for
         // scalar builds because a Lambda map would keep its 3 x 4 extents and be wrong as well.
         a.image->dims = {65536, 32768};
       },
       "", "The input image has too many pixels (at most 2147483644).", false},
      {"Lambda not double", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxSINGLE_CLASS, {1, 1}); }, "",
       "The 2nd input arguement (Lambda) must be a double scalar.", false},
      {"Lambda empty", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxDOUBLE_CLASS, {1, 0}); }, "",
       "The 2nd input arguement (Lambda) cannot be empty.", false},
      {"Lambda zero", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.lambda)[0] = 0.0; }, "",
       "The 2nd input arguement (Lambda) must be strictly positive.", false},
      {"Lambda negative", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.lambda)[0] = -1.0; }, "",
       "The 2nd input arguement (Lambda) must be strictly positive.", false},
      {"Lambda NaN", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.lambda)[0] = NAN; }, "",
       "The 2nd input arguement (Lambda) must be finite.", false},
      {"Lambda infinite", ArgumentCase::scalar, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.lambda)[0] = INFINITY; }, "",
       "The 2nd input arguement (Lambda) must be finite.", false},
      {"Lambda map not double", ArgumentCase::map, false,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxSINGLE_CLASS, {3, 4}); }, "",
       "The 2nd input arguement (Lambda) must be a double matrix.", false},
      {"Lambda map sparse", ArgumentCase::map, false,
       [](CallArgs& a, const B&) { a.lambda->sparse = true; }, "",
       "The 2nd input arguement (Lambda) cannot be sparse.", false},
      {"Lambda map 3-D for a 2-D image", ArgumentCase::map, false,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxDOUBLE_CLASS, {3, 4, 2}); }, "",
       "The 1st and 2nd input arguements must have the same dimension.", false},
      {"Lambda map of other extents", ArgumentCase::map, false,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxDOUBLE_CLASS, {3, 5}); }, "",
       "The 1st and 2nd input arguements must have the same dimension.", false},
      {"2-D Lambda map for a 3-D image", ArgumentCase::map, true,
       [](CallArgs& a, const B&) { a.lambda = makeArray(mxDOUBLE_CLASS, {3, 2}); }, "",
       "The 1st and 2nd input arguements must have the same dimension.", false},
      {"description not double", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = makeArray(mxINT32_CLASS, {4, 4}); }, "",
       "The 3rd input arguement (neighborhood description) must be a double maxtrix.", false},
      {"description of class single", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = makeArray(mxSINGLE_CLASS, {4, 4}); }, "",
       "The 3rd input arguement (neighborhood description) must be a double maxtrix.", false},
      {"description sparse", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description->sparse = true; }, "",
       "The 3rd input arguement (neighborhood description) cannot be sparse.", false},
      {"description 3-D", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = makeArray(mxDOUBLE_CLASS, {4, 2, 2}); }, "",
       "The 3rd input arguement (neighborhood description) must be two dimensional.", false},
      {"5 rows for a 2-D image", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = descriptionOf(neighborhood(6)); }, "",
       "The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.", false},
      {"4 rows for a 3-D image", ArgumentCase::all, true,
       [](CallArgs& a, const B&) { a.description = descriptionOf(neighborhood(4)); }, "",
       "The 3rd input arguement (neighborhood description) must have 5 rows for 3D images.", false},
      {"33 columns", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = makeArray(mxDOUBLE_CLASS, {4, 33}); }, "",
       "At most 32 out-going arcs are allowed for each pixel (can be extended later)!", false},
      // From here on out_edges exists when the error is found.
      {"type 2 column", ArgumentCase::all, false,
       [](CallArgs& a, const B&) {
         // The first column also lacks its negation, so the expected message fixes that the type
         // is checked before the pairing of columns too.
         a.description = columns(4, {{1, 1, 1, 0}, {2, -1, 0.5, NAN}});  // bad in every row: type first
       },
       "Each node is connected to 2 neighbors.\n",
       "Only type 1 (out-going) arcs are allowed in the neighborhood specification.", true},
      {"type 2 in the last column", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.description)[3 * 4] = 2.0; },
       "Each node is connected to 4 neighbors.\n",
       "Only type 1 (out-going) arcs are allowed in the neighborhood specification.", true},
      {"fractional offset", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = columns(4, {{1, 1, 1.5, 0}, {1, 1, -1, 0}}); },
       "Each node is connected to 2 neighbors.\n",
       "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
      {"row offset 1.5 in the second column", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.description)[1 * 4 + 2] = 1.5; },
       "Each node is connected to 4 neighbors.\n",
       "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
      {"offset out of 32-bit range", ArgumentCase::all, false,
       [](CallArgs& a, const B&) {
         // Both offsets are whole numbers and the columns negate each other, so range is the one
         // thing wrong. 2147483648 is one more than a 32-bit int holds; -2147483648 would fit, but
         // its negation would not.
         a.description = columns(4, {{1, 1, 0, 2147483648.0}, {1, 1, 0, -2147483648.0}});
       },
       "Each node is connected to 2 neighbors.\n",
       "Rows 3 and 4 of the 3rd input arguement must use integer values.", true},
      {"slice offset NaN", ArgumentCase::all, true,
       [](CallArgs& a, const B&) { dataOf<double>(a.description)[5 * 5 + 4] = std::nan(""); },
       "Each node is connected to 6 neighbors.\n",
       "Rows 3, 4, and 5 of the 3rd input arguement must use integer values.", true},
      {"negative weight", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = columns(4, {{1, 1, 1, 0}, {1, -0.5, -1, 0}}); },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"weight -1 in the third column", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { dataOf<double>(a.description)[2 * 4 + 1] = -1.0; },
       "Each node is connected to 4 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"NaN weight", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = columns(4, {{1, NAN, 1, 0}, {1, 1, -1, 0}}); },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"infinite weight", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = columns(4, {{1, INFINITY, 1, 0}, {1, 1, -1, 0}}); },
       "Each node is connected to 2 neighbors.\n",
       "Row 2 of the 3rd input arguement must use non-negative finite values.", true},
      {"missing negation", ArgumentCase::all, false,
       [](CallArgs& a, const B&) {
         // The first two columns negate each other; the third, offset (0, 1), has no (0, -1) to
         // match it.
         a.description = columns(4, {{1, 1, 1, 0}, {1, 1, -1, 0}, {1, 1, 0, 1}});
       },
       "Each node is connected to 3 neighbors.\n",
       "The 3rd input arguement (neighborhood description) must list the negation of every column.",
       true},
      {"column three times", ArgumentCase::all, false,
       [](CallArgs& a, const B&) {
         // Three of each direction balance, so the pairing holds and just the limit of two is
         // broken.
         a.description = columns(4, {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, -1, 0},
                                     {1, 1, -1, 0}, {1, 1, -1, 0}});
       },
       "Each node is connected to 6 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"column twice, negation once", ArgumentCase::all, false,
       [](CallArgs& a, const B&) {
         // The negation is present, but two columns stand against one. This expects the message
         // about counts, not the one about a missing negation.
         a.description = columns(4, {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, -1, 0}});
       },
       "Each node is connected to 3 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"two zero columns", ArgumentCase::all, false,
       [](CallArgs& a, const B&) { a.description = columns(4, {{1, 1, 0, 0}, {1, 2, 0, 0}}); },
       "Each node is connected to 2 neighbors.\n",
       "The 3rd input arguement (neighborhood description) may list a column and its negation at "
       "most twice each, and the zero column at most once.",
       true},
      {"too many arcs", ArgumentCase::scalar, false,
       [](CallArgs& a, const B& b) {
         a.image = makeArray(b.classId, {0, 0});
         // 46000 * 46000 is 2116000000 pixels, still under the pixel limit of 2147483644, so the
         // call gets past that test. Eight columns then give nearly 16.9 thousand million arcs,
         // far over the arc limit. As the array has extents but no pixels, the error must be found
         // before the image is read.
         a.image->dims = {46000, 46000};
         a.description = descriptionOf(neighborhood(8));
       },
       "Each node is connected to 8 neighbors.\n",
       "The 3rd input arguement (neighborhood description) gives this image too many arcs (at "
       "most 2147483646).",
       true},
  };
  return cases;
}

// An array of a run whose allocation can fail, as the failure text names it.
struct FailingArray {
  const char* name;
  // Kept in 64 bits so that their product can be formed without overflow for large images.
  std::int64_t size, count;  // element size and count
  // Decides whether failureText reports the real number of arcs or 0.
  bool arcsCounted;          // the failure comes after the arcs were counted
};

// The arrays of a run on an image of nodeCount - 2 pixels with arcCount arcs
// from edgeCount columns and a threshold tree of the given depth, in the order
// the run allocates them.
inline std::vector<FailingArray> failingArrays(std::int64_t nodeCount, std::int64_t arcCount,
                                               std::int64_t edgeCount, int depth) {
  // A full binary tree of depth levels has 2^depth - 1 positions: 255 for depth 8 and 1 for depth
  // 1. The shift is done in 64 bits, so depth must lie between 0 and 62.
  const std::int64_t positions = (std::int64_t{1} << depth) - 1;
  // The order is part of the expectation, as are the element sizes. nodes, buckets and arcs have
  // one entry more than their counts: an image of 12 pixels has nodeCount 14, hence 15 nodes of 56
  // bytes, 840 in total. The flag turns true at arcs, whose size needs the arc count.
  return {
      {"out_edges", 16, edgeCount, false},    {"pTree", 4, depth, false},
      {"tree", 8, positions, false},          {"nodes", 56, nodeCount + 1, false},
      {"buckets", 16, nodeCount + 1, false},  {"arcs", 24, arcCount + 1, true},
      {"stateBuckets", 16, positions, true},
  };
}

// The console's last lines when that array fails: the run-time error and the
// network's size.
inline std::string failureText(const FailingArray& failing, std::int64_t nodeCount,
                               std::int64_t arcCount) {
  // An array that fails before the arcs are counted is reported with 0 arcs, whatever arcCount the
  // caller passes, and the memory total below shrinks with it.
  const std::int64_t arcsShown = failing.arcsCounted ? arcCount : 0;
  char text[300];
  // In the total, 72 is one nodes entry of 56 bytes plus one buckets entry of 16, and 24 is one
  // arcs entry; 8 more bytes are added per arc. For nodeCount 14 before the arcs are counted this
  // gives 15 * 72 + 1 * 24 + 0 = 1104. The sum is formed in 64 bits, and the casts match the %d
  // and %lld conversions.
  std::snprintf(text, sizeof text,
                "Run-time ERROR: Cannot allocate %s (%d units * %d bytes) = %d bytes.\n"
                "Graph has %d nodes and %d arcs, and needs %lld bytes of memory.\n",
                failing.name, int(failing.size), int(failing.count), int(failing.size * failing.count),
                int(nodeCount), int(arcsShown),
                static_cast<long long>((nodeCount + 1) * 72 + (arcsShown + 1) * 24 + arcsShown * 8));
  return text;
}

}  // namespace larch::cases
