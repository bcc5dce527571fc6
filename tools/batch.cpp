/*
 * Settles the whole list of inputs and outputs first, then denoises file by file. runBatch
 * replaces each folder by the images folderImages finds in it, makes the output folder if needed,
 * gives every input an output path and gathers the ids of the files that are read. A problem up to
 * that point ends the batch, by a returned status or a thrown Usage, before any image is
 * processed. In the loop, a ToolError or a lack of memory costs only the file at hand, and the
 * first such status is what runBatch returns.
 */
#include "tools/batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "tools/options.h"
#include "tools/progress.h"

namespace larch::tool {
namespace {

// The image files of a folder, by name. Every other entry is reported as
// skipped, with the reason.
std::vector<std::string> folderImages(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) throw ToolError(kBadInput, printableName(folder) + ": cannot open: " + std::strerror(errno));
  std::vector<std::string> names;
  std::vector<std::pair<std::string, const char*>> skipped;
  // skipped holds bare pointers to its reasons, so this string has to outlive the list.
  static const std::string notAnImage = "not a " + extensionList() + " file";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // back() needs a non-empty name; opendir has already failed on an empty one.
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
    // The first reason that applies is the one reported: a folder named "a.png" is skipped as a
    // folder, not taken as an image.
    if (name[0] == '.') skipped.emplace_back(path, "a hidden file");
    else if (isFolder(path)) skipped.emplace_back(path, "a folder (folders inside are not searched)");
    else if (!isImageName(name)) skipped.emplace_back(path, notAnImage.c_str());
    else names.push_back(path);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the order of the run and of the messages repeatable.
  std::sort(names.begin(), names.end());
  std::sort(skipped.begin(), skipped.end());
  for (const auto& [path, why] : skipped)
    std::fprintf(stderr, "larch: %s: skipped: %s\n", printableName(path).c_str(), why);
  // Thrown after the skipped entries are listed, so the user has already seen why nothing was
  // left.
  if (names.empty())
    throw ToolError(kBadInput, printableName(folder) + ": no " + extensionList() + " files in this folder");
  return names;
}

}  // namespace

int runBatch(const Batch& batch, const Settings& settings, const Console& console) {
  const std::string& out = batch.out;
  std::vector<std::string> inputs;
  for (const std::string& p : batch.names) {
    if (isFolder(p)) {
      try {
        for (std::string& name : folderImages(p)) inputs.push_back(std::move(name));
      } catch (const ToolError& error) {
        return fail(error);
      }
    } else {
      inputs.push_back(p);
    }
  }
  if (!isFolder(out)) {
    struct stat info;
    if (stat(out.c_str(), &info) == 0)
      throw Usage{printableName(out) + " is not a folder; several inputs need an output folder"};
    // Makes one level only: the parent folder must exist. The umask still narrows the mode.
    if (mkdir(out.c_str(), 0777) != 0)
      return fail(ToolError(kCannotWrite, printableName(out) + ": cannot make the folder: " + std::strerror(errno)));
  }
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const std::string& in : inputs) {
    const std::string name = baseName(in);
    // Outputs keep only the base name, so a/x.png and b/x.png would both become x.png in the
    // output folder.
    if (!seen.insert(name).second)
      throw Usage{"two inputs are named " + printableName(name) + "; their results would overwrite each other"};
    outputs.push_back(out + (out.back() == '/' ? "" : "/") + name);
  }
  std::set<FileId> inputIds;
  std::vector<ReadFile> readFiles = batch.readFiles;
  for (const std::string& in : inputs) readFiles.push_back({in, "an input"});
  for (const ReadFile& read : readFiles) {
    FileId id;
    // A file without an id is left out silently; if it is an input, the attempt to denoise it
    // comes later.
    if (fileId(read.path, id)) inputIds.insert(id);
  }

  int firstFailure = kOk, failures = 0;
  const std::size_t n = inputs.size();
  const auto batchStart = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < n; ++k) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    try {
      FileId id;
      // The set covers all inputs, so a result cannot replace one that is still waiting its turn.
      // An output path without an id has nothing to clash with.
      if (!batch.overwrite && fileId(outputs[k], id) && inputIds.count(id))
        throw ToolError(kCannotWrite, printableName(inputs[k]) + ": skipped: its result " +
                                          printableName(outputs[k]) +
                                          " would replace an input; give --overwrite to allow it");
      if (!batch.overwrite && writeProtected(outputs[k])) throw protectedOutput(outputs[k]);
      denoiseFile(inputs[k], outputs[k], settings, console);
    } catch (const ToolError& error) {
      ok = false;
      // Flushing standard output first keeps its text ahead of the message on standard error when
      // both go to one place.
      std::fflush(stdout);
      const int code = fail(error);
      if (firstFailure == kOk) firstFailure = code;
    } catch (const std::bad_alloc&) {
      ok = false;
      std::fflush(stdout);
      fail(ToolError(kBadInput, printableName(inputs[k]) + ": not enough memory for this image"));
      if (firstFailure == kOk) firstFailure = kBadInput;
    }
    failures += !ok;
    if (batch.terminal) {
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - start).count();
      const double total = std::chrono::duration<double>(now - batchStart).count();
      std::string left;
      // Mean time per file so far, times the files left: after 3 of 10 files in 6 s, 6 / 3 * 7 =
      // 14 s. Failed files count in the mean too.
      if (k + 1 < n) left = ", about " + secondsText(total / (k + 1) * (n - k - 1)) + " left";
      std::fflush(stdout);
      if (ok)
        std::fprintf(stderr, "[%zu/%zu] %s -> %s (%.2f s%s)\n", k + 1, n, printableName(inputs[k]).c_str(),
                     printableName(outputs[k]).c_str(), seconds, left.c_str());
      else
        std::fprintf(stderr, "[%zu/%zu] %s failed%s\n", k + 1, n, printableName(inputs[k]).c_str(),
                     left.empty() ? "" : (" (" + left.substr(2) + ")").c_str());
    }
  }
  if (failures > 0) std::fprintf(stderr, "larch: %d of %zu files failed\n", failures, n);
  return firstFailure;
}

}  // namespace larch::tool
