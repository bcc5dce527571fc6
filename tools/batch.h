// A batch: several inputs, or folders of them, denoised one by one into an
// output folder under their own names, a failed file not stopping the others.
#pragma once

#include <string>
#include <vector>

#include "tools/denoise.h"
#include "tools/paths.h"

namespace larch::tool {

// What a batch is given: the names on the command line (files and folders),
// the output folder (made when missing), the files every job reads besides
// its input (the neighbourhood file, the Lambda map), and how it reports.
struct Batch {
  std::vector<std::string> names;
  std::string out;
  std::vector<ReadFile> readFiles;
  bool overwrite = false;  // a result may replace a file read or a write-protected one
  bool terminal = false;   // a line per file, with the time left, on standard error
};

// Runs the batch; returns the exit status of the first failure (kOk when
// none). Throws Usage when the command line cannot make a batch (out not a
// folder, two inputs of one name).
int runBatch(const Batch& batch, const Settings& settings, const Console& console);

}  // namespace larch::tool
