// larch: exact TV denoising of image files from the shell and from scripts,
// by the solver's host-free entry with the plug-ins' rules and report. This
// is the dispatch: the command line is read by the options table
// (tools/options.h), a single image is denoised here, several by the batch
// (tools/batch.h), and make-sample has its own file (tools/sample.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tools/batch.h"
#include "tools/denoise.h"
#include "tools/options.h"
#include "tools/paths.h"
#include "tools/progress.h"
#include "tools/sample.h"

#ifndef LARCH_VERSION
#define LARCH_VERSION "unknown"
#endif

namespace larch::tool {
namespace {

// Without --lambda L or --lambda-map, Lambda is chosen per file: from
// --weight, or from the noise deviation (--sigma, or estimated).
void resolveLambdaRequest(CommandLine& line) {
  LambdaRequest& request = line.settings.lambdaRequest;
  const bool automatic = request.kind == LambdaRequest::automatic;
  const bool haveLambda = line.haveLambda, haveMap = line.haveMap;
  const double sigma = line.sigma, weight = line.weight;
  if ((haveLambda || haveMap) && (automatic || sigma > 0 || weight > 0))
    throw Usage{std::string(haveMap ? "--lambda-map" : "--lambda L") + " takes no " +
                (automatic ? "--lambda auto" : sigma > 0 ? "--sigma" : "--weight") +
                ": give one way to Lambda"};
  if (sigma > 0 && weight > 0) throw Usage{"give --sigma or --weight, not both"};
  if (automatic && weight > 0) throw Usage{"--lambda auto takes no --weight: give one way to Lambda"};
  if (haveLambda || haveMap) return;
  request.kind = weight > 0 ? LambdaRequest::weight
                 : sigma > 0 ? LambdaRequest::sigma
                             : LambdaRequest::automatic;
  request.value = weight > 0 ? weight : sigma;
  line.settings.lambda = 1;  // stands in until the file's own is chosen
}

// One image into one output, with the progress line on a terminal.
int denoiseOne(const CommandLine& line, const std::string& in, const std::string& out,
               std::vector<ReadFile> readFiles, Console console, bool terminal) {
  readFiles.insert(readFiles.begin(), {in, "the input"});
  if (!line.overwrite && out != "-") {
    for (const ReadFile& read : readFiles)
      if (read.path != "-" && sameFile(read.path, out))
        return fail(ToolError(kCannotWrite, printableName(out) + ": is " + read.role + " " +
                                                printableName(read.path) +
                                                " itself; give --overwrite to replace it"));
    if (writeProtected(out)) return fail(protectedOutput(out));
    // Two images named with nothing else may be two inputs, the second
    // about to be lost; -o says which name is the output.
    if (!line.output && isImageFile(in) && isImageFile(out))
      return fail(ToolError(kCannotWrite, printableName(out) + ": is an existing image; give --overwrite to replace it, "
                                                           "or name the output with -o"));
  }
  try {
    refuseUnwrittenExtension(out, line.settings.format.has_value());
  } catch (const ToolError& error) {
    return fail(error);
  }
  ProgressLine progress(terminal);
  if (terminal) console.progress = [&](const JobStep& step, int channels) { progress.show(step, channels); };
  try {
    denoiseFile(in, out, line.settings, console);
  } catch (const ToolError& error) {
    progress.clear();
    return fail(error);
  } catch (const std::bad_alloc&) {
    progress.clear();
    return fail(ToolError(kBadInput, printableName(in) + ": not enough memory for this image"));
  }
  progress.clear();
  return kOk;
}

int denoiseCommand(const std::vector<std::string>& args) {
  CommandLine line = parseCommandLine(kDenoise, args);
  if (line.help) {
    std::fputs(helpText().c_str(), stdout);
    return kOk;
  }
  Settings& settings = line.settings;
  if (line.haveLambda && line.haveMap) throw Usage{"give --lambda or --lambda-map, not both"};
  // The automatic Lambda, --sigma and --weight are fitted to the square's
  // noise model; the absolute term's Lambda is a scale, given as it is.
  if (line.featureSize > 0) {
    if (settings.data != DataKind::absolute)
      throw Usage{"--feature-size sets the Lambda of --data l1; give --data l1 with it"};
    if (line.haveLambda || line.haveMap || line.sigma > 0 || line.weight > 0 ||
        settings.lambdaRequest.kind == LambdaRequest::automatic)
      throw Usage{"--feature-size takes no --lambda, --lambda-map, --sigma or --weight: give one way "
                  "to Lambda"};
    if (!settings.arcWeightsPath.empty())
      throw Usage{"--feature-size is derived from the neighbourhood's own weights: give --lambda L "
                  "or --lambda-map MAP with --arc-weights"};
    settings.lambdaRequest = {LambdaRequest::feature, line.featureSize};
    settings.lambda = 1;  // stands in until the file's own is set
  } else if (settings.data == DataKind::absolute && !line.haveLambda && !line.haveMap) {
    throw Usage{"--data l1 needs --lambda L, --lambda-map MAP or --feature-size R"};
  }
  if (!settings.arcWeightsPath.empty() && !line.haveLambda && !line.haveMap && !(line.weight > 0))
    throw Usage{"--arc-weights needs --lambda L, --lambda-map MAP or --weight W: the automatic "
                "Lambda is fitted to the neighbourhood's own weights"};
  if (line.quiet && line.verbose) throw Usage{"give -q or --verbose, not both"};
  settings.scalarLambda = !line.haveMap;
  if (line.featureSize == 0) resolveLambdaRequest(line);
  std::vector<std::string>& positional = line.positional;
  if (positional.size() < (line.output ? 1u : 2u)) throw Usage{"give an input image and an output name"};

  const std::string out = line.output ? *line.output : positional.back();
  if (!line.output) positional.pop_back();
  // With the image on standard output, nothing else may go there.
  Console console;
  console.report = !line.verbose ? nullptr : out == "-" ? stderr : stdout;
  console.showChoice = !line.quiet;
  console.showWarnings = !line.quiet;
  // Standard output then carries only the report. A reader that has gone
  // (larch ... | head -1) takes nothing from the results, which are files:
  // writing to it fails quietly instead of ending the run.
  if (out != "-") signal(SIGPIPE, SIG_IGN);
  const bool terminal = isatty(STDERR_FILENO) && !line.quiet;

  bool batch = positional.size() > 1 || isFolder(out);
  for (const std::string& p : positional) batch = batch || isFolder(p);
  if (batch && (out == "-" || std::count(positional.begin(), positional.end(), "-")))
    throw Usage{"- (standard input or output) names one image, not part of a batch"};

  std::vector<ReadFile> readFiles;
  if (!line.nbhdPath.empty()) readFiles.push_back({line.nbhdPath, "the neighbourhood file"});
  if (line.haveMap) readFiles.push_back({settings.lambdaMapPath, "the Lambda map"});
  if (!settings.arcWeightsPath.empty()) readFiles.push_back({settings.arcWeightsPath, "the arc weights"});
  if (!batch) return denoiseOne(line, positional[0], out, readFiles, console, terminal);
  return runBatch(Batch{positional, out, readFiles, line.overwrite, terminal}, settings, console);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw Usage{"no command given"};
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
      std::fputs(helpText().c_str(), stdout);
      return kOk;
    }
    if (command == "--version" || command == "version") {
      std::printf("larch %s\n", LARCH_VERSION);
      return kOk;
    }
    if (command == "denoise") return denoiseCommand(args);
    if (command == "make-sample") return makeSampleCommand(args);
    throw Usage{"unknown command " + printable(command)};
  } catch (const Usage& usage) {
    std::fprintf(stderr, "larch: %s\nTry 'larch --help'.\n", usage.message.c_str());
    return kUsage;
  } catch (const ToolError& error) {
    return fail(error);
  }
}

}  // namespace
}  // namespace larch::tool

int main(int argc, char** argv) { return larch::tool::run(argc, argv); }
