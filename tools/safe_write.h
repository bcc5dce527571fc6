// Where an output file's bytes go: a temporary file beside the real target
// (after following symbolic links), renamed over it on commit, or, for a
// device, a FIFO or standard output, the target itself.
#pragma once

#include <string>

namespace larch::tool::detail {

class OutputTarget {
 public:
  // Opens the destination; "-" is standard output. Throws ImageError.
  explicit OutputTarget(const std::string& path);
  ~OutputTarget();  // removes the temporary file unless committed
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  int fd() const { return fd_; }
  // True for the temporary file, a fresh regular file the writer may seek in;
  // a direct target is written front to back once.
  bool seekable() const { return !temporary_.empty(); }
  const std::string& name() const { return seekable() ? temporary_ : target_; }

  // Closes the file and moves the temporary into place. Throws ImageError.
  void commit();

 private:
  void discard();

  std::string target_, temporary_;
  int fd_ = -1;
  bool ownsFd_ = false;
  int slot_ = -1;  // the signal handler's record of the temporary name
};

// Writes all bytes to fd, retrying short writes; throws ImageError.
void writeAll(int fd, const std::string& bytes);

}  // namespace larch::tool::detail
