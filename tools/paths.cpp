/*
 * Judges the names a run is given, partly by their text and partly by asking the system about the
 * file behind them. The system checks follow symbolic links, and a name that cannot be looked up
 * is no folder and matches no file. Refusals are ToolErrors, which fail turns into a message and
 * an exit status.
 */
#include "tools/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "tools/image_io.h"

namespace larch::tool {

int fail(const ToolError& error) {
  std::fprintf(stderr, "larch: %s\n", error.what());
  return error.code;
}

bool isFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string lowerExtension(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  // Expects a bare name: a path such as "out.d/file" would give "d/file", so callers with a path
  // apply baseName first.
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// "a/b//" gives "b", and "/" gives "".
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isImageName(const std::string& name) { return formatFromExtension(name).has_value(); }

void refuseUnwrittenExtension(const std::string& out, bool formatGiven) {
  if (out == "-" || formatGiven) return;
  const std::string ext = lowerExtension(baseName(out));
  if (ext.empty() || formatFromExtension(out)) return;
  throw ToolError(kCannotWrite, printableName(out) + ": larch does not write ." + printable(ext) +
                                    " files; name it " + extensionList() + ", or give --format");
}

bool fileId(const std::string& path, FileId& id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  id = FileId{info.st_dev, info.st_ino};
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  FileId first, second;
  // Neither ordered before the other means equal device and inode; an output that does not exist
  // yet matches nothing.
  return fileId(a, first) && fileId(b, second) && !(first < second) && !(second < first);
}

bool writeProtected(const std::string& path) {
  // Asks for the effective user; a missing file fails with ENOENT and so is not protected.
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

ToolError protectedOutput(const std::string& out) {
  return ToolError(kCannotWrite, printableName(out) + ": is write-protected; give --overwrite to replace it");
}

}  // namespace larch::tool
