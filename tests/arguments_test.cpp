// The core's front door on its own: which argument and rule a refusal names,
// that nothing past the first broken rule is looked at, the console text it
// writes in its place, the Problem it returns; solve() refusing a Problem made
// by hand; and the build chosen for a pixel kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/alloc.h"
#include "network/neighborhoods.h"
#include "solver/arguments.h"
#include "solver/console.h"
#include "solver/solve.h"

namespace larch {
namespace {

// A good call of a build on a 3 x 4 image (3 x 4 x 2 for a volume), Lambda 0.5
// (or a map of 0.5) and the 4- (6-) neighbourhood. The arrays live here.
struct Call {
  std::vector<std::uint8_t> pixels;
  // The scalar view points at this member, so a test may change it after construction and the call
  // sees the new value. The views hold addresses inside the object, so a copied Call would still
  // point at the arrays and the Lambda of its source.
  double lambda = 0.5;
  std::vector<double> map;
  Neighborhood description;
  CallArguments arguments;

  // The first flag picks the kind of Lambda, the second the shape of the image. Both kinds start
  // from arguments that break no rule, so a refusal can only come from what a test changes
  // afterwards.
  Call(bool lambdaMap, bool volume) {
    const std::vector<std::int64_t> extents =
        volume ? std::vector<std::int64_t>{3, 4, 2} : std::vector<std::int64_t>{3, 4};
    pixels.assign(volume ? 24 : 12, 0);
    // Values run 0, 1, 2, 3, 4, 0, ..., so the image is not constant.
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>(k % 5);
    map.assign(pixels.size(), 0.5);
    description = neighborhood(volume ? 6 : 4);
    arguments.imageKind = PixelKind::u8;
    arguments.image.extents = extents;
    arguments.image.values = pixels.data();
    if (lambdaMap) {
      arguments.lambda.extents = extents;
      arguments.lambda.values = map.data();
    } else {
      // A scalar is described as a 1 x 1 array; the map instead repeats the extents of the image,
      // which the rules compare dimension by dimension.
      arguments.lambda.extents = {1, 1};
      arguments.lambda.values = &lambda;
    }
    setDescription();
  }
  // Call this again after changing the description: the extents are copies of its counts, and
  // replacing its vector leaves the old pointer behind.
  void setDescription() {
    arguments.description.extents = {description.rows, description.columns};
    arguments.description.values = description.values.data();
  }
};

struct RefusalCase {
  const char* what;
  bool lambdaMap;
  // Breaks an otherwise good call in place, so the refusal expected is the one for this change.
  std::function<void(Call&)> change;
  Argument argument;
  Rule rule;
  const char* message;
  // Compared in full; an empty string means that nothing may have been written.
  const char* console;  // what the front door wrote before refusing
};

// Cases follow the order of checking: argument counts, image, Lambda, description. For the pixel
// limit, 65536 x 32768 is 2147483648, four more than the 2147483644 allowed. The next case
// multiplies 2^32, 2^32 and 2^30, which in 64 bits would wrap to 0 and look like a small image.
const RefusalCase kRefusals[] = {
    {"two inputs", false, [](Call& c) { c.arguments.inputs = 2; }, Argument::inputs, Rule::count,
     "The number of input arguements is incorrect.", "This function requires 3 input arguements."},
    {"no output", false, [](Call& c) { c.arguments.outputs = 0; }, Argument::outputs, Rule::count,
     "This function requires 1 output arguement.", ""},
    {"another class", false, [](Call& c) { c.arguments.imageKind = PixelKind::u16; },
     Argument::image, Rule::type, "The 1st input arguement has wrong type.",
     "Input shoud be of type: uint8\n"},
    {"no class a build takes", false, [](Call& c) { c.arguments.imageKind.reset(); },
     Argument::image, Rule::type, "The 1st input arguement has wrong type.",
     "Input shoud be of type: uint8\n"},
    {"sparse image", false, [](Call& c) { c.arguments.image.sparse = true; }, Argument::image,
     Rule::storage, "The input matrix cannot be sparse.", ""},
    {"4-D image", false, [](Call& c) { c.arguments.image.extents = {3, 4, 1, 1}; }, Argument::image,
     Rule::dimensions, "The 1st input arguement (input image) must be either two or three dimensional.",
     ""},
    {"1-D image", false, [](Call& c) { c.arguments.image.extents = {12}; }, Argument::image,
     Rule::dimensions, "The 1st input arguement (input image) must be either two or three dimensional.",
     ""},
    {"one column", false, [](Call& c) { c.arguments.image.extents = {12, 1}; }, Argument::image,
     Rule::extents, "The 1st and 2nd dimensions of input image must be at least 2.", ""},
    {"no slices", false, [](Call& c) { c.arguments.image.extents = {3, 4, 0}; }, Argument::image,
     Rule::extents, "The 3rd dimension of input image must be at least 1.", ""},
    // Extents whose product does not fit 64 bits are judged by the limit, not wrapped.
    {"2^31 pixels", false, [](Call& c) { c.arguments.image.extents = {65536, 32768}; },
     Argument::image, Rule::pixelLimit, "The input image has too many pixels (at most 2147483644).",
     ""},
    {"2^96 pixels", false,
     [](Call& c) { c.arguments.image.extents = {std::int64_t{1} << 32, std::int64_t{1} << 32, 1 << 30}; },
     Argument::image, Rule::pixelLimit, "The input image has too many pixels (at most 2147483644).",
     ""},
    // Later arguments are not looked at: their values are gone.
    {"Lambda not double", false,
     [](Call& c) {
       c.arguments.lambda.isDouble = false;
       c.arguments.lambda.values = nullptr;
       c.arguments.description = {};
     },
     Argument::lambda, Rule::type, "The 2nd input arguement (Lambda) must be a double scalar.", ""},
    {"Lambda empty", false,
     [](Call& c) {
       // Extents of 1 x 0 hold no values, so the null pointer is consistent with them. The type is
       // still double and the storage full, which leaves emptiness as the first rule broken.
       c.arguments.lambda.extents = {1, 0};
       c.arguments.lambda.values = nullptr;
     },
     Argument::lambda, Rule::empty, "The 2nd input arguement (Lambda) cannot be empty.", ""},
    {"Lambda NaN", false, [](Call& c) { c.lambda = std::nan(""); }, Argument::lambda, Rule::value,
     "The 2nd input arguement (Lambda) must be finite.", ""},
    {"map not double", true, [](Call& c) { c.arguments.lambda.isDouble = false; }, Argument::lambda,
     Rule::type, "The 2nd input arguement (Lambda) must be a double matrix.", ""},
    {"map sparse", true, [](Call& c) { c.arguments.lambda.sparse = true; }, Argument::lambda,
     Rule::storage, "The 2nd input arguement (Lambda) cannot be sparse.", ""},
    {"map transposed", true, [](Call& c) { c.arguments.lambda.extents = {4, 3}; }, Argument::lambda,
     Rule::extents, "The 1st and 2nd input arguements must have the same dimension.", ""},
    {"map of one dimension more", true, [](Call& c) { c.arguments.lambda.extents = {3, 4, 1}; },
     Argument::lambda, Rule::extents, "The 1st and 2nd input arguements must have the same dimension.",
     ""},
    {"map value too large", true, [](Call& c) { c.map[11] = 1e301; }, Argument::lambda, Rule::value,
     "The 2nd input arguement (Lambda) must hold values between 0 and 1e+300.", ""},
    {"description not double", false, [](Call& c) { c.arguments.description.isDouble = false; },
     Argument::description, Rule::type,
     "The 3rd input arguement (neighborhood description) must be a double maxtrix.", ""},
    {"description 3-D", false, [](Call& c) { c.arguments.description.extents = {4, 2, 2}; },
     Argument::description, Rule::dimensions,
     "The 3rd input arguement (neighborhood description) must be two dimensional.", ""},
    {"5 rows for a 2-D image", false,
     [](Call& c) {
       // The description for a volume has one row more than that for an image, as it carries a
       // third offset. The views must be set again, since both the row count and the array are
       // new.
       c.description = neighborhood(6);
       c.setDescription();
     },
     Argument::description, Rule::shape,
     "The 3rd input arguement (neighborhood description) must have 4 rows for 2D images.", ""},
    {"33 columns", false, [](Call& c) { c.arguments.description.extents = {4, 33}; },
     Argument::description, Rule::shape,
     "At most 32 out-going arcs are allowed for each pixel (can be extended later)!", ""},
    {"a column without its negation", false,
     [](Call& c) {
       // Values are stored column by column with 4 rows each, so keeping 3 * 4 = 12 of the 16
       // drops the last column. That column was the negation of the third, which now stands alone.
       // The line about 3 neighbors is expected on the console because it is written before the
       // pairing is judged.
       c.description.values.resize(3 * 4);
       c.description.columns = 3;
       c.setDescription();
     },
     Argument::description, Rule::columns,
     "The 3rd input arguement (neighborhood description) must list the negation of every column.",
     "Each node is connected to 3 neighbors.\n"},
};

TEST(FrontDoor, RefusesTheFirstRuleBrokenNamingItsArgumentAndRule) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.what);
    // A fresh call for each case keeps one change from reaching the next.
    Call call(c.lambdaMap, false);
    c.change(call);
    std::string console;
    const Admission admission =
        admit(PixelKind::u8, c.lambdaMap, call.arguments, [&](const std::string& t) { console += t; });
    // Stops the test here if nothing was refused, as the lines below read through the optional.
    ASSERT_TRUE(admission.refusal);
    EXPECT_EQ(admission.refusal->argument, c.argument);
    EXPECT_EQ(admission.refusal->rule, c.rule);
    EXPECT_STREQ(admission.refusal->message, c.message);
    EXPECT_EQ(console, c.console);
  }
}

TEST(FrontDoor, AdmitsAProblemWithTheToleranceOfItsLambda) {
  for (bool volume : {false, true}) {
    SCOPED_TRACE(volume ? "volume" : "image");
    Call scalar(false, volume);
    // Small enough that the tolerance depends on Lambda: 0.01 * 1e-4 = 1e-6, against the 1e-5
    // expected for the map below.
    scalar.lambda = 1e-4;
    std::string console;
    Admission admission =
        admit(PixelKind::u8, false, scalar.arguments, [&](const std::string& t) { console += t; });
    ASSERT_FALSE(admission.refusal) << admission.refusal->message;
    // This is a reference into admission, which is assigned again further down; from then on it
    // shows the mapped problem, so the scalar checks have to come first.
    const Problem& p = admission.problem;
    EXPECT_EQ(console, neighboursText(volume ? 6 : 4));
    EXPECT_EQ(p.rows, 3);
    EXPECT_EQ(p.cols, 4);
    EXPECT_EQ(p.slices, volume ? 2 : 1);
    // The same address, not equal contents: the Problem borrows the caller's pixels, which must
    // outlive it. The map is borrowed in the same way.
    EXPECT_EQ(p.pixels, scalar.pixels.data());
    EXPECT_EQ(p.lambda, 1e-4);
    EXPECT_EQ(p.lambdaMap, nullptr);
    EXPECT_EQ(p.eps, 0.01 * 1e-4);
    // Guards the indexing below, which relies on each offset being followed directly by its
    // negation.
    ASSERT_EQ(p.columns.size(), volume ? 6u : 4u);
    EXPECT_EQ(p.columns[0].dy, 1);
    EXPECT_EQ(p.columns[1].dy, -1);
    EXPECT_EQ(p.columns[2].dx, 1);

    Call mapped(true, volume);
    admission = admit(PixelKind::u8, true, mapped.arguments, {});
    ASSERT_FALSE(admission.refusal) << admission.refusal->message;
    EXPECT_EQ(admission.problem.lambdaMap, mapped.map.data());
    EXPECT_EQ(admission.problem.eps, 1e-5);
  }
}

TEST(FrontDoor, TheImageShapeAloneIsJudgedByTheSameRules) {
  EXPECT_FALSE(refuseImageShape({536870911, 4}));  // the limit itself
  // 429496729 x 5 is 2147483645, one past the limit, while 536870911 x 4 above is exactly
  // 2147483644.
  const std::optional<Refusal> past = refuseImageShape({429496729, 5});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->rule, Rule::pixelLimit);
  ASSERT_TRUE(refuseImageShape({1, 5}));
  EXPECT_EQ(refuseImageShape({1, 5})->rule, Rule::extents);
}

// A Problem made by hand for a 3 x 4 image with the 4-neighbourhood.
Problem handMade(std::vector<std::uint8_t>& pixels) {
  // The caller keeps the vector, because the Problem only points into it; resizing it later would
  // leave that pointer dangling.
  pixels.assign(12, 0);
  // One pixel that differs keeps the image from being constant, which the last check of the solve
  // test relies on.
  pixels[5] = 3;
  Problem problem;
  problem.rows = 3;
  problem.cols = 4;
  problem.pixels = pixels.data();
  problem.lambda = 0.5;
  problem.eps = 1e-5;
  // Opposite offsets sit side by side, so removing the last column leaves the third without its
  // partner.
  problem.columns = {{1, 1, 0, 0}, {1, -1, 0, 0}, {1, 0, 1, 0}, {1, 0, -1, 0}};
  return problem;
}

// These Problems never pass through admit(), so solve() has to apply the rules itself and reports
// them by exception. In the arcs case 46000 x 46000 is 2116000000 pixels, within the pixel limit,
// but four columns give roughly 8.46 billion arcs, far over 2147483646.
TEST(FrontDoor, SolveRefusesAProblemItCannotSolveBeforeAllocating) {
  struct {
    const char* what;
    std::function<void(Problem&)> change;
    const char* message;
  } cases[] = {
      {"one row", [](Problem& p) { p.rows = 1; },
       "The 1st and 2nd dimensions of input image must be at least 2."},
      {"no slices", [](Problem& p) { p.slices = 0; },
       "The 3rd dimension of input image must be at least 1."},
      // 429496729 x 5 of uint8 once made nodeCount wrap to a negative count.
      {"one pixel past the limit", [](Problem& p) { p.rows = 429496729, p.cols = 5; },
       "The input image has too many pixels (at most 2147483644)."},
      {"33 columns", [](Problem& p) { p.columns.resize(33, Column{1, 0, 0, 0}); },
       "At most 32 out-going arcs are allowed for each pixel (can be extended later)!"},
      {"negative weight", [](Problem& p) { p.columns[1].weight = -1; },
       "Row 2 of the 3rd input arguement must use non-negative finite values."},
      {"unpaired column", [](Problem& p) { p.columns.pop_back(); },
       "The 3rd input arguement (neighborhood description) must list the negation of every "
       "column."},
      {"too many arcs", [](Problem& p) { p.rows = 46000, p.cols = 46000; },
       "The 3rd input arguement (neighborhood description) gives this image too many arcs (at "
       "most 2147483646)."},
  };
  std::vector<std::uint8_t> pixels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Problem problem = handMade(pixels);
    c.change(problem);
    // Both buffers hold 12 pixels whatever extents a case claims, so the refusal must come before
    // either is touched.
    std::vector<std::uint8_t> out(12);
    try {
      solve<U8Build>(problem, out.data());
      // Reached only if solve() returns; the failure is recorded and the remaining cases still
      // run.
      ADD_FAILURE() << "solved";
    } catch (const std::invalid_argument& refused) {
      EXPECT_STREQ(refused.what(), c.message);
    }
    EXPECT_EQ(liveArrays(), 0);
  }
  // The same Problem unchanged is solved.
  Problem problem = handMade(pixels);
  std::vector<std::uint8_t> out(12);
  // Shows that the changes caused the refusals above, not the Problem they started from.
  EXPECT_FALSE(solve<U8Build>(problem, out.data()).constant);
}

TEST(FrontDoor, EachPixelKindAndLambdaKindHasItsBuild) {
  struct {
    PixelKind kind;
    bool map;
    const char* plugin;
  } cases[] = {
      {PixelKind::logical, false, "larch_bin"}, {PixelKind::u8, false, "larch_u8"},
      {PixelKind::u16, false, "larch_u16"},     {PixelKind::logical, true, "larch_bin_map"},
      {PixelKind::u8, true, "larch_u8_map"},    {PixelKind::u16, true, "larch_u16_map"},
  };
  for (const auto& c : cases) {
    // The build arrives as a type: the generic lambda is instantiated for the builds withBuild()
    // can choose, and the one picked at run time passes its plug-in name back through the call.
    const std::string chosen = withBuild(c.kind, c.map, [&](auto build) {
      using B = decltype(build);
      EXPECT_EQ(B::kind, c.kind);
      EXPECT_EQ(B::lambdaMap, c.map);
      return B::pluginName();
    });
    EXPECT_EQ(chosen, c.plugin);
  }
}

TEST(Console, TextsOfTheRoads) {
  EXPECT_EQ(bannerText(PixelKind::u16), bannerText("16-bit TV_L2"));
  EXPECT_EQ(bannerText("8-bit TV_L2"),
            std::string("\nParametric maximum flow algorithm (Larch) for the 8-bit TV_L2 model.\nVersion ") +
                LARCH_VERSION_TEXT + "\n\n");
  EXPECT_STREQ(versionText(), LARCH_VERSION_TEXT);
  EXPECT_STREQ(kOutputIsInput, " Output is equal to input");
  OutOfMemory failure("Cannot allocate nodes (56 units * 7 bytes) = 392 bytes.\n");
  // Only the node count is filled in, so the text reports 0 arcs. The 392 bytes are the request
  // that failed, 56 * 7, whereas the 528 in the second sentence is the need of the whole graph.
  failure.nodeCount = 6;
  EXPECT_EQ(runTimeErrorText(outOfMemoryText(failure)),
            "Run-time ERROR: Cannot allocate nodes (56 units * 7 bytes) = 392 bytes.\nGraph has 6 "
            "nodes and 0 arcs, and needs 528 bytes of memory.\n");
}

}  // namespace
}  // namespace larch
