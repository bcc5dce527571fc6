/*
 * Builds the console texts as strings and prints nothing itself; callers pass the results to their
 * sink. The fixed buffers are filled through snprintf, which cuts an overlong text short instead
 * of overrunning.
 */
#include "solver/console.h"

#include <cstdio>

#include "solver/solve.h"

// The build's version, from CMake's project version.
#ifndef LARCH_VERSION
#error "LARCH_VERSION must give the version number: CMake's project version"
#endif
// Two steps are needed because # does not expand its argument: used directly on LARCH_VERSION,
// this macro would yield that name instead of the number.
#define LARCH_TEXT_OF(x) #x
#define LARCH_TEXT(x) LARCH_TEXT_OF(x)

namespace larch {

const char* versionText() { return LARCH_TEXT(LARCH_VERSION); }

// LARCH_VERSION must be a plain number for the cast to compile. A value of 1.5 shows as 1.50 here,
// while versionText() gives 1.5.
std::string bannerText(const char* model) {
  char text[160];
  std::snprintf(text, sizeof text,
                "\nParametric maximum flow algorithm (Larch) for the %s model.\nVersion %4.2f\n\n",
                model, static_cast<double>(LARCH_VERSION));
  return text;
}

std::string bannerText(PixelKind kind) {
  return withBuild(kind, false, [](auto build) { return bannerText(decltype(build)::model); });
}

std::string inputCountNotice() {
  char text[80];
  std::snprintf(text, sizeof text, "This function requires %d input arguements.", 3);
  return text;
}

std::string imageClassNotice(const char* className) {
  return std::string("Input shoud be of type: ") + className + "\n";
}

std::string neighboursText(std::size_t columns) {
  char text[80];
  std::snprintf(text, sizeof text, "Each node is connected to %d neighbors.\n",
                static_cast<int>(columns));
  return text;
}

const char* const kOutputIsInput = " Output is equal to input";

// The bucket time is a fixed zero, and the total is the sum of the other three: 0.5, 0.25 and 1
// give 1.75. The conversions must keep matching the types of the Stats members.
std::string reportText(const Stats& s, double generalInitSeconds) {
  char text[600];
  std::snprintf(text, sizeof text,
                " Graph_init time = %f \n Pixel_bckt time = %f \n Genrl_init section time = %f \n "
                "Param_flow time = %f (with %d updates) \n Total time = %f \n"
                " Preflow algorithm statistics:\n"
                " pushes:      %10ld\n"
                " relabels:    %10ld\n"
                " gaps:        %10ld\n"
                " gap nodes:   %10ld\n"
                "\n",
                s.prepareSeconds, 0.0, generalInitSeconds, s.solveSeconds, s.updates,
                s.prepareSeconds + generalInitSeconds + s.solveSeconds, s.pushes, s.relabels,
                s.gaps, s.gapNodes);
  return text;
}

std::string runTimeErrorText(const std::string& reason) { return "Run-time ERROR: " + reason; }

// The reason and the graph line are joined without a separator.
std::string outOfMemoryText(const OutOfMemory& failure) {
  char graph[200];
  std::snprintf(graph, sizeof graph,
                "Graph has %d nodes and %d arcs, and needs %lld bytes of memory.\n",
                failure.nodeCount, failure.arcCount, static_cast<long long>(failure.graphBytes()));
  return failure.what() + std::string(graph);
}

}  // namespace larch
