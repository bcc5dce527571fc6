// The tool's wording of a refusal by the plug-ins' argument rules: the
// plug-ins speak of their "2nd input arguement (Lambda)", a user of the tool
// gave --lambda. The rules and their texts stay the core's; this only names
// the option (or the image) the text is about.
#pragma once

#include <string>

namespace larch::tool {

// What the command line said about the arguments a refusal can be about.
struct RefusalContext {
  const char* lambdaOption = "--lambda";  // "--lambda", "--lambda-map", or the automatic choice's words
  double lambda = 0;                      // a scalar Lambda as the rules saw it
  int preset = 0;                         // --nbhd N, 0 for a matrix file (or none given)
  bool nbhdGiven = false;
  bool volume = false;  // a 3-D image
};

// The message of the plug-ins' rules, message, in the tool's words: an
// option's own rule where one fits ("--lambda must be > 0", "--nbhd 6 needs
// a 3-D image"), else the core's text with its argument named as the option.
std::string toolWording(const std::string& message, const RefusalContext& context);

}  // namespace larch::tool
