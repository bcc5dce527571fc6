// The options table: the help lists every row with its text, every option is
// read into the CommandLine it sets, and wrong command lines are refused with
// their message. In-process, through the table the tool itself reads.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/options.h"

namespace larch::tool {
namespace {

// The help's words in one line, for finding a row's text across its breaks.
std::string words(const std::string& text) {
  // Extraction with >> skips every run of white space, so line breaks and indentation both shrink
  // to one blank: "a\n    b" gives "a b", and a text of blanks alone gives "".
  std::istringstream in(text);
  std::string joined;
  for (std::string word; in >> word;) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Two views of the same help text are checked: its lines, cut to their option part, must contain
// each row's option line exactly, and the text with its wrapping undone must contain each row's
// words in sequence.
TEST(OptionTable, TheHelpListsEveryRowWithItsText) {
  const std::string& help = helpText();
  std::set<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // The rows' lines, made by the help's wrapping, fit a terminal.
    if (line.rfind("  -", 0) == 0 || line.rfind(std::string(20, ' '), 0) == 0) {
      // Only option lines and the continuation lines indented by 20 blanks are measured; headings
      // and prose of the help may be longer without failing here.
      EXPECT_LE(line.size(), 79u) << line;
    }
    // The option part ends at the first double blank after the two-blank indent, hence the search
    // from position 2: "  -q  text" is cut to "  -q". With no such gap, or on a line shorter than
    // two characters, find returns npos and the whole line goes in. The indent stays, so
    // optionLine must return it too.
    lines.insert(line.substr(0, line.find("  ", 2)));
  }
  const std::string flat = words(help);
  for (const OptionRow& row : optionTable()) {
    EXPECT_TRUE(lines.count(optionLine(row))) << optionLine(row);
    // Joining the option line and its help with one blank makes the match fail when a text stands
    // under another row, not just when it is absent.
    EXPECT_NE(flat.find(words(optionLine(row)) + " " + words(row.help)), std::string::npos)
        << optionLine(row);
  }
}

// The name does two jobs: EveryRowHasAParseCase looks rows up by it, and its letters and digits
// become the test's name. Spell it as the row does, and keep it distinct even without its dashes
// and blanks.
struct ParseCase {
  const char* name;
  Command command;
  std::vector<std::string> args;
  // Judges the parsed command line; a case usually tests the field its option sets and, where two
  // could be confused, that the other one stayed unset.
  std::function<bool(const CommandLine&)> holds;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The list is a local static, built on the first call, so the test instantiation and
// EveryRowHasAParseCase can both use it without depending on the order in which globals are
// initialised.
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases{
      {"--lambda", kDenoise, {"--lambda", "0.25"},
       [](const CommandLine& l) { return l.haveLambda && l.settings.lambda == 0.25; }},
      {"--lambda auto", kDenoise, {"--lambda=auto"},
       [](const CommandLine& l) {
         // "auto" is not a number: haveLambda has to stay false and the choice is carried by
         // lambdaRequest alone.
         return !l.haveLambda && l.settings.lambdaRequest.kind == LambdaRequest::automatic;
       }},
      {"--sigma", kDenoise, {"--sigma", "12.5"}, [](const CommandLine& l) { return l.sigma == 12.5; }},
      {"--weight", kDenoise, {"--weight=0.1"}, [](const CommandLine& l) { return l.weight == 0.1; }},
      {"--lambda-map", kDenoise, {"--lambda-map", "m.f64"},
       [](const CommandLine& l) { return l.haveMap && l.settings.lambdaMapPath == "m.f64"; }},
      {"--nbhd", kDenoise, {"--nbhd", "8"},
       [](const CommandLine& l) { return l.settings.neighbourhood.preset == 8 && l.nbhdPath.empty(); }},
      {"--arc-weights", kDenoise, {"--arc-weights", "w.npy"},
       [](const CommandLine& l) { return l.settings.arcWeightsPath == "w.npy"; }},
      {"--data", kDenoise, {"--data", "l1"},
       [](const CommandLine& l) { return l.settings.data == DataKind::absolute; }},
      {"--feature-size", kDenoise, {"--feature-size", "3"},
       [](const CommandLine& l) { return l.featureSize == 3; }},
      {"--spacing", kDenoise, {"--spacing", "2,1"},
       [](const CommandLine& l) { return l.settings.spacing == std::vector<double>{2, 1}; }},
      {"--logical", kDenoise, {"--logical"}, [](const CommandLine& l) { return l.settings.logical; }},
      {"--grey", kDenoise, {"--grey"}, [](const CommandLine& l) { return l.settings.grey; }},
      {"--gray", kDenoise, {"--gray"}, [](const CommandLine& l) { return l.settings.grey; }},
      {"--format", kDenoise, {"--format", "TIF"},
       [](const CommandLine& l) { return l.settings.format == FileFormat::tiff; }},
      {"--quality", kDenoise, {"--quality", "75"},
       [](const CommandLine& l) { return l.settings.write.jpegQuality == 75; }},
      {"--max-pixels", kDenoise, {"--max-pixels", "1000"},
       [](const CommandLine& l) { return l.settings.maxPixels == 1000; }},
      {"--threads", kDenoise, {"--threads", "3"}, [](const CommandLine& l) { return l.settings.threads == 3; }},
      {"-o", kDenoise, {"a.png", "-o", "out"},
       [](const CommandLine& l) { return l.output == "out" && l.positional == std::vector<std::string>{"a.png"}; }},
      {"--output", kDenoise, {"--output=out"}, [](const CommandLine& l) { return l.output == "out"; }},
      {"--overwrite", kDenoise, {"--overwrite"}, [](const CommandLine& l) { return l.overwrite; }},
      {"--plugins", kDenoise, {"--plugins", "dir", "a"},
       [](const CommandLine& l) { return l.positional == std::vector<std::string>{"a"}; }},
      {"--verbose", kDenoise, {"-v"}, [](const CommandLine& l) { return l.verbose && !l.quiet; }},
      {"--quiet", kDenoise, {"-q"}, [](const CommandLine& l) { return l.quiet && !l.verbose; }},
      {"--help", kDenoise, {"-h", "--bogus"}, [](const CommandLine& l) { return l.help; }},
      {"--clean", kMakeSample, {"out.png", "--clean", "c.png"},
       [](const CommandLine& l) { return l.clean == "c.png" && l.positional.size() == 1; }},
      {"names", kDenoise, {"a", "-", "--", "--lambda", "-q"},
       [](const CommandLine& l) {
         // "--" ends the options and is itself dropped, so the later "--lambda" and "-q" are kept
         // as names and quiet stays off. A lone "-" is a name even before it.
         return l.positional == std::vector<std::string>{"a", "-", "--lambda", "-q"} && !l.quiet;
       }},
  };
  return cases;
}

class OptionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionParse, SetsWhatItSays) {
  const ParseCase& c = GetParam();
  // A refusal is thrown as Usage and would fail the case. The --help case depends on this: "-h"
  // must be accepted although an unknown option follows it.
  EXPECT_TRUE(c.holds(parseCommandLine(c.command, c.args)));
}

INSTANTIATE_TEST_SUITE_P(Options, OptionParse, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, so "--lambda auto" becomes "lambdaauto",
                           // distinct from "lambda".
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// A row added to the table comes with a case above.
TEST(OptionTable, EveryRowHasAParseCase) {
  // The check runs from rows to cases only. A case without a row, such as "names", does no harm.
  std::set<std::string> covered;
  for (const ParseCase& c : parseCases()) covered.insert(c.name);
  for (const OptionRow& row : optionTable()) {
    // A row with an apply function is looked up by its name alone. One without is looked up by
    // name and argument together, in the form of the case "--lambda auto", so that it cannot hide
    // behind the plain "--lambda" case.
    const std::string form = row.apply ? row.name : std::string(row.name) + " " + row.argument;
    EXPECT_TRUE(covered.count(form)) << form << " has no case in parseCases()";
  }
}

// The message is the start of the expected text, and args must not be empty, since a failure
// prints its first element.
struct RefusedCase {
  Command command;
  std::vector<std::string> args;
  const char* message;
};

// The last two cases give each command an option that belongs to the other one; the message then
// names the command, unlike that for an option nobody knows.
TEST(OptionParse, WrongCommandLinesAreRefusedWithTheirMessage) {
  for (const RefusedCase& c : std::vector<RefusedCase>{
           {kDenoise, {"--bogus"}, "unknown option --bogus"},
           {kDenoise, {"--logical=yes"}, "unknown option --logical=yes"},
           {kDenoise, {"--lambda"}, "--lambda needs a value"},
           {kDenoise, {"--threads", "1.5"}, "--threads 1.5: out of range"},
           {kDenoise, {"--quality", "high"}, "--quality high: not a number"},
           {kDenoise, {"--data", "l3"}, "--data takes l2 or l1, not l3"},
           {kDenoise, {"--format", "webp"}, "--format webp: give png, tiff or jpeg"},
           {kDenoise, {"--sigma", "-1"}, "--sigma -1: must be greater than 0"},
           {kDenoise, {"--clean", "c.png"}, "unknown option --clean for denoise"},
           {kMakeSample, {"--lambda", "1"}, "unknown option --lambda for make-sample"},
       }) {
    try {
      // The call has to leave by throwing. Reaching the next statement means that the line was
      // accepted, and the loop still goes on to the remaining cases.
      parseCommandLine(c.command, c.args);
      ADD_FAILURE() << c.args[0] << " was accepted";
    } catch (const Usage& usage) {
      // rfind from position 0 can match only at the start, which makes this a prefix test: the
      // message may go on after the expected words.
      EXPECT_EQ(usage.message.rfind(c.message, 0), 0u) << usage.message;
    }
  }
}

}  // namespace
}  // namespace larch::tool
