// The tool's command line: every option of every command as one row of one
// table, from which the parser reads the options and the help (and so the
// manual page, tools/man_page.cmake) is written. An option is one row: its
// names, the name of its value, its help text, the commands that take it, and
// the handler that puts its value into the CommandLine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/denoise.h"

namespace larch::tool {

// A wrong command line: exit status kUsage, the message after "larch: ".
struct Usage {
  std::string message;
};

// The commands, as bits of OptionRow::commands.
enum Command : unsigned {
  kDenoise = 1,
  kMakeSample = 2,
};

// What a command's line says once every option is read; the checks between
// options are the command's own (the tool's dispatch, tools/larch.cpp).
struct CommandLine {
  Settings settings;
  bool haveLambda = false, haveMap = false;  // --lambda L, --lambda-map MAP
  double sigma = 0, weight = 0, featureSize = 0;  // > 0 when given
  std::string nbhdPath;                      // when --nbhd names a file
  std::optional<std::string> output;         // -o: every name left is an input
  std::string clean;                         // make-sample --clean FILE
  bool quiet = false, verbose = false, overwrite = false, help = false;
  std::vector<std::string> positional;  // the names that are not options, in order
};

// One row of the table. A row without a handler is a further form of the
// option of the row above it (--lambda auto), there for the help alone.
struct OptionRow {
  const char* name;       // "--lambda"
  const char* shortName;  // "-o", or nullptr
  const char* alias;      // another long name ("--gray"), or nullptr
  const char* argument;   // the value's name in the help ("L"), nullptr for a switch
  const char* help;       // one paragraph, wrapped by the help
  unsigned commands;      // the Command bits of the commands that take it
  void (*apply)(CommandLine& line, const std::string& value);
};

// The table, in the help's order.
const std::vector<OptionRow>& optionTable();

// Reads args (the words after the command's name) by the table for command:
// options and their values into the CommandLine, the rest into positional.
// "-" alone is a name, "--" ends the options, --name=value gives a long
// option its value in the same word. Reading stops at --help. Throws Usage.
CommandLine parseCommandLine(Command command, const std::vector<std::string>& args);

// The help, the rows' lines made from the table.
const std::string& helpText();

// A row's first help line as the help writes it: "  -o, --output OUT".
std::string optionLine(const OptionRow& row);

}  // namespace larch::tool
