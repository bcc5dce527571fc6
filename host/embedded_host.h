// The embedded host: a small in-process implementation of the MEX functions in
// host/mex_api.h, and a way to load a plug-in and call its mexFunction the way
// a numerical host does. The unit tests and the command-line tool use it.
//
// Arrays hold a class, 32-bit extents (at least two, as real hosts keep them),
// a sparse flag and zero-filled dense element storage. During a call every
// mexPrintf text is appended to the call's console (and optionally echoed);
// mexErrMsgTxt throws MexError, which call() catches: like GNU Octave's error
// call it derives from std::runtime_error, so a plug-in that raised it inside
// a catch-all handler would swallow it, and the tests would see that.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/mex_api.h"

struct mxArray_tag {
  mxClassID classId = mxDOUBLE_CLASS;
  std::vector<int> dims;  // at least two extents
  bool sparse = false;
  std::size_t elementSize = 8;
  std::vector<unsigned char> storage;  // elementCount() * elementSize bytes, zeroed
  std::size_t elementCount() const;
};

namespace larch::host {

using MexFunction = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// What mexErrMsgTxt throws; call() turns it into CallResult::error.
struct MexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owning handle of one host array.
using Array = std::unique_ptr<mxArray>;

// Element size of a numeric class, 0 for classes without numeric storage.
std::size_t elementSizeOf(mxClassID classId);
const char* classNameOf(mxClassID classId);

// A zero-filled array of the class and extents; fewer than two extents are
// padded with 1, as hosts do.
Array makeArray(mxClassID classId, std::vector<int> dims, bool sparse = false);

template <class T>
T* dataOf(const Array& array) {
  return reinterpret_cast<T*>(array->storage.data());
}

// A double matrix (column-major values) of rows x cols.
Array makeDoubleMatrix(int rows, int cols, const std::vector<double>& values);
Array makeScalar(double value);

struct CallResult {
  std::string console;       // everything printed through mexPrintf
  bool raisedError = false;  // mexErrMsgTxt was called
  std::string error;         // its message
  std::vector<Array> outputs;  // nlhs entries; empty where the plug-in assigned none
};

// Calls fn with nlhs outputs and the given inputs (which stay owned by the
// caller). Arrays the plug-in created but did not return are freed.
CallResult call(MexFunction fn, int nlhs, const std::vector<const mxArray*>& inputs);

// Where console text is echoed while a call runs (in addition to the
// CallResult); nullptr (the default) echoes nothing.
void setConsoleEcho(std::FILE* stream);

// A plug-in shared library loaded with dlopen, its mexFunction looked up by
// that plain name. Throws std::runtime_error with dlerror()'s text on failure.
class Plugin {
 public:
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  MexFunction entry() const { return entry_; }
  CallResult call(int nlhs, const std::vector<const mxArray*>& inputs) const {
    return host::call(entry_, nlhs, inputs);
  }

 private:
  void* handle_ = nullptr;
  MexFunction entry_ = nullptr;
};

}  // namespace larch::host
