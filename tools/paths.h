// The files a run names, as the single run and the batch both judge them:
// which names are folders and image files, which output would replace a file
// the run reads or one this user may not write.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/denoise.h"

namespace larch::tool {

bool isFolder(const std::string& path);

// The part after the last dot, in lower case; "" for none (or a leading dot).
std::string lowerExtension(const std::string& name);

// The last part of a path, trailing slashes dropped.
std::string baseName(std::string path);

// A name with an extension of a format the tool reads from a folder.
bool isImageName(const std::string& name);

// An output named with an extension of a format the tool does not write
// (out.webp) would get another format's bytes under that name: refused, before
// any work, unless --format says which format is meant. Throws ToolError.
void refuseUnwrittenExtension(const std::string& out, bool formatGiven);

// A file's identity, so that an output reached by another name or a link is
// still known for the input it is.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

bool fileId(const std::string& path, FileId& id);

bool sameFile(const std::string& a, const std::string& b);

// A file the run reads, which a result must not replace unasked, and what the
// messages call it.
struct ReadFile {
  std::string path;
  const char* role;
};

// An existing file that this user may not write: the shell's redirection
// would refuse it, so a result does not replace it unasked (a rename would
// get past its mode).
bool writeProtected(const std::string& path);

ToolError protectedOutput(const std::string& out);

// Prints "larch: " and the error's message on standard error; returns its
// exit status.
int fail(const ToolError& error);

}  // namespace larch::tool
