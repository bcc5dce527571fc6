/*
 * Keeps one terminal line up to date by returning to its start, printing the new text and erasing
 * the rest of a longer old one. The flag written_ says whether a line stands, so clear may be
 * called repeatedly and prints nothing when there is none.
 */
#include "tools/progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace larch::tool {

void ProgressLine::show(const JobStep& step, int channels) {
  if (!shown_) return;
  if (step.fraction >= 1) return clear();
  // Rounded down, so that 0.999 shows 99% and not a finished job.
  const int percent = static_cast<int>(std::floor(step.fraction * 100));
  char text[160];
  if (channels > 1)
    std::snprintf(text, sizeof text, "larch: %d channels, %d%% done", channels, percent);
  else if (std::strcmp(step.stage, "noise") == 0)
    std::snprintf(text, sizeof text, "larch: noise estimated (%d%%)", percent);
  else if (std::strcmp(step.stage, "sure") == 0)
    std::snprintf(text, sizeof text, "larch: Lambda candidate %d of %d solved (%d%%)", step.done, step.steps,
                  percent);
  else
    std::snprintf(text, sizeof text, "larch: depth %d of %d (%d%%)", step.done, step.steps, percent);
  // Channels polled side by side often have nothing new to say.
  if (written_ && last_ == text) return;
  last_ = text;
  std::fprintf(stderr, "\r%s\033[K", text);
  std::fflush(stderr);
  written_ = true;
}

void ProgressLine::clear() {
  if (!written_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  written_ = false;
}

// The limits are tested on the unrounded time: 59.5 gives "60 s", 61 gives "2 min" and 5400 gives
// "1.5 h".
std::string secondsText(double seconds) {
  char text[32];
  if (seconds < 60) std::snprintf(text, sizeof text, "%.0f s", std::ceil(seconds));
  else if (seconds < 3600) std::snprintf(text, sizeof text, "%.0f min", std::ceil(seconds / 60));
  else std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  return text;
}

}  // namespace larch::tool
