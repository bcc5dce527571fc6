// The plug-ins' console texts, written once for every road. Each road hands
// them to a sink of its own (the gateway to mexPrintf, the tool to its report
// stream, Python to sys.stdout), so the same run shows the same bytes
// everywhere: leading spaces and missing final line breaks included.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "network/builds.h"
#include "network/problem.h"

namespace larch {

struct Stats;

// Where a road shows console text. An empty sink shows nothing.
using ConsoleSink = std::function<void(const std::string& text)>;

inline void show(const ConsoleSink& console, const std::string& text) {
  if (console) console(text);
}

// The version, as the build declares it: CMake's project version.
const char* versionText();

// The banner with the version for a build's model string ("8-bit TV_L2").
std::string bannerText(const char* model);
std::string bannerText(PixelKind kind);

// The notice before the error of a call with other than three inputs.
std::string inputCountNotice();
// The notice before the error of an image of another class.
std::string imageClassNotice(const char* className);
// The line after the description's shape passed: "Each node is connected to
// N neighbors.\n".
std::string neighboursText(std::size_t columns);

// What a constant image shows instead of the report: no line break.
extern const char* const kOutputIsInput;

// The timing and statistics report of a run whose output array took
// generalInitSeconds to be created.
std::string reportText(const Stats& stats, double generalInitSeconds = 0);

// A run-time failure as the plug-ins print it: "Run-time ERROR: " and the
// reason (a Lambda map value; no line break), or for an allocation failure
// its text and the network's size ("Graph has ... bytes of memory.\n").
std::string runTimeErrorText(const std::string& reason);
std::string outOfMemoryText(const OutOfMemory& failure);  // without "Run-time ERROR: "

}  // namespace larch
