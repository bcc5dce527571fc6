#include "tools/tool_words.h"

#include <cmath>
#include <utility>

namespace larch::tool {
namespace {

// The plug-ins' names for their arguments, longest first so that one phrase
// is not taken for a part of another, and what the tool calls them. "@L" is
// the Lambda option and "@D" the neighbourhood, filled in from the context.
const std::pair<const char*, const char*> kSubjects[] = {
    {"The 1st input arguement (input image)", "the image"},
    {"The 1st and 2nd input arguements must have the same dimension", "@L must have the image's extents"},
    {"The 1st and 2nd dimensions of input image must be at least 2", "the image must be at least 2 x 2 pixels"},
    {"The 3rd dimension of input image", "the image's page count"},
    {"The 2nd input arguement (Lambda)", "@L"},
    {"The 3rd input arguement (neighborhood description)", "@D"},
    {"Rows 3 and 4 of the 3rd input arguement", "Rows 3 and 4 of @D"},
    {"Rows 3, 4, and 5 of the 3rd input arguement", "Rows 3, 4 and 5 of @D"},
    {"Row 2 of the 3rd input arguement", "Row 2 of @D"},
    {"in the neighborhood specification", "in @D"},
    {"The arc weights", "the --arc-weights values"},
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string toolWording(const std::string& message, const RefusalContext& context) {
  const std::string lambda = context.lambdaOption;
  const std::string nbhd = context.preset != 0 ? "--nbhd " + std::to_string(context.preset)
                           : context.nbhdGiven  ? std::string("the --nbhd matrix")
                                                : std::string("the default neighbourhood");
  // A preset is only ever refused for the image's dimension.
  if (context.preset != 0 && startsWith(message, "The 3rd input arguement (neighborhood description) must have "))
    return nbhd + " needs a " + (context.volume ? "2-D" : "3-D") + " image (" +
           (context.volume ? "give --nbhd 6 or 26 for a volume)" : "give --nbhd 4 or 8 for a 2-D image)");
  if (startsWith(message, "The 2nd input arguement (Lambda) must be strictly positive"))
    return lambda + " must be > 0";
  std::string text = message;
  for (const auto& [from, to] : kSubjects) replaceAll(text, from, to);
  replaceAll(text, "@L", lambda);
  replaceAll(text, "@D", nbhd);
  replaceAll(text, "arguement", "argument");
  return text;
}

}  // namespace larch::tool
