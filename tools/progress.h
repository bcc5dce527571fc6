// The progress the tool shows on a terminal: the line of a single run, and
// the wording of the time a batch has left.
#pragma once

#include <string>

#include "lambda/choose.h"

namespace larch::tool {

// The progress line of a single run on a terminal: one line on standard
// error, rewritten at each step of the job (the noise estimate, each of the
// risk estimate's candidates, each depth of the level tree) with the share of
// the job done, and erased at the end and before anything else is printed.
// The report on standard output, shown on the same terminal, comes after the
// run. Used by one thread.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown_(shown) {}
  ~ProgressLine() { clear(); }
  // A step of the job; channels > 1: the mean step of channels solved side
  // by side (tools/denoise.h).
  void show(const JobStep& step, int channels);
  void clear();

 private:
  bool shown_;
  bool written_ = false;  // a line stands to be erased
  std::string last_;      // the text it shows
};

// "12 s", "3 min", "1.5 h": a time left, rounded up.
std::string secondsText(double seconds);

}  // namespace larch::tool
