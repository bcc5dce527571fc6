/*
 * Runs a MEX plug-in inside the current process, without a numerical host. call() points the
 * file-level `active` at a record of its own and invokes the plug-in, whose calls to the extern
 * "C" functions find that record: new arrays are stored in it and printed text goes to its
 * console. An error leaves the plug-in as an exception that call() turns into a result. `active`
 * and `echo` are plain globals without locking, so calls must not overlap on different threads;
 * nesting on one thread works.
 */
#include "host/embedded_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

// A negative extent counts as 0, so {3, -1} has no elements.
std::size_t mxArray_tag::elementCount() const {
  std::size_t count = 1;
  for (int extent : dims) count *= static_cast<std::size_t>(std::max(extent, 0));
  return count;
}

namespace larch::host {
namespace {

// The call in progress: its console and the arrays created during it, which
// belong to the host until they are handed out as outputs.
struct ActiveCall {
  std::string* console = nullptr;
  std::vector<Array> created;
};
ActiveCall* active = nullptr;
std::FILE* echo = nullptr;

struct ClassInfo {
  mxClassID id;
  const char* name;
  std::size_t size;
};
// Size 0 marks classes without numeric storage. Classes not listed, such as mxVOID_CLASS, make
// infoOf return null, which callers turn into size 0 and "unknown".
constexpr ClassInfo kClasses[] = {
    {mxCELL_CLASS, "cell", 0},      {mxSTRUCT_CLASS, "struct", 0},
    {mxLOGICAL_CLASS, "logical", 1}, {mxCHAR_CLASS, "char", 2},
    {mxDOUBLE_CLASS, "double", 8},  {mxSINGLE_CLASS, "single", 4},
    {mxINT8_CLASS, "int8", 1},      {mxUINT8_CLASS, "uint8", 1},
    {mxINT16_CLASS, "int16", 2},    {mxUINT16_CLASS, "uint16", 2},
    {mxINT32_CLASS, "int32", 4},    {mxUINT32_CLASS, "uint32", 4},
    {mxINT64_CLASS, "int64", 8},    {mxUINT64_CLASS, "uint64", 8},
};

const ClassInfo* infoOf(mxClassID id) {
  for (const ClassInfo& info : kClasses)
    if (info.id == id) return &info;
  return nullptr;
}

template <class T>
double firstAs(const mxArray* array) {
  // Copying the bytes avoids reading the byte buffer through a T pointer. The storage must hold at
  // least sizeof(T) bytes, which mxGetScalar checks first. 64-bit integers beyond 2^53 may be
  // rounded.
  T value;
  std::memcpy(&value, array->storage.data(), sizeof(T));
  return static_cast<double>(value);
}

}  // namespace

std::size_t elementSizeOf(mxClassID classId) {
  const ClassInfo* info = infoOf(classId);
  return info ? info->size : 0;
}

const char* classNameOf(mxClassID classId) {
  const ClassInfo* info = infoOf(classId);
  return info ? info->name : "unknown";
}

Array makeArray(mxClassID classId, std::vector<int> dims, bool sparse) {
  while (dims.size() < 2) dims.push_back(1);
  Array array(new mxArray_tag);
  array->classId = classId;
  array->dims = std::move(dims);
  array->sparse = sparse;
  array->elementSize = elementSizeOf(classId);
  // Needs dims and elementSize set first: int16 with {3, 4} gives 12 * 2 = 24 bytes, a cell array
  // none.
  array->storage.assign(array->elementCount() * array->elementSize, 0);
  return array;
}

Array makeDoubleMatrix(int rows, int cols, const std::vector<double>& values) {
  Array array = makeArray(mxDOUBLE_CLASS, {rows, cols});
  // Surplus values are dropped and missing ones stay 0: three values in a 2 x 2 matrix leave the
  // last element 0.
  std::size_t count = std::min(values.size(), array->elementCount());
  std::copy_n(values.begin(), count, dataOf<double>(array));
  return array;
}

Array makeScalar(double value) { return makeDoubleMatrix(1, 1, {value}); }

void setConsoleEcho(std::FILE* stream) { echo = stream; }

CallResult call(MexFunction fn, int nlhs, const std::vector<const mxArray*>& inputs) {
  CallResult result;
  ActiveCall current;
  current.console = &result.console;
  ActiveCall* outer = active;
  active = &current;

  // Hosts hand the plug-in at least one output slot, even when nlhs is 0.
  std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
  // The plug-in receives a writable pointer list, so it gets a copy and the caller's vector stays
  // as it was.
  std::vector<const mxArray*> prhs(inputs);
  try {
    fn(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
  } catch (const MexError& error) {
    result.raisedError = true;
    result.error = error.what();
  }
  // Reached after a normal return and after a MexError alike, so an enclosing call gets its record
  // back.
  active = outer;

  // Outputs are only taken when the call succeeded, as a host does.
  result.outputs.resize(static_cast<std::size_t>(std::max(nlhs, 0)));
  if (!result.raisedError) {
    for (std::size_t i = 0; i < result.outputs.size(); ++i) {
      // Ownership is found by address. Moving an array out leaves null in `created`, so the same
      // array in two slots fills only the first, and an input returned as an output leaves its
      // entry empty.
      auto owned = std::find_if(current.created.begin(), current.created.end(),
                                [&](const Array& a) { return a.get() == plhs[i]; });
      if (owned != current.created.end()) result.outputs[i] = std::move(*owned);
    }
  }
  return result;  // arrays left in current.created are freed here
}

Plugin::Plugin(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here instead of in mid-call; RTLD_LOCAL keeps one
  // plug-in's mexFunction from being visible to others loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load plug-in: ") + dlerror());
  entry_ = reinterpret_cast<MexFunction>(dlsym(handle_, "mexFunction"));
  if (!entry_) {
    std::string message = std::string("plug-in has no mexFunction: ") + path;
    // The destructor does not run when the constructor throws, so the library is closed here.
    dlclose(handle_);
    throw std::runtime_error(message);
  }
}

Plugin::~Plugin() { dlclose(handle_); }

}  // namespace larch::host

using larch::host::active;

extern "C" {

bool mxIsClass(const mxArray* array, const char* className) {
  return std::strcmp(larch::host::classNameOf(array->classId), className) == 0;
}

bool mxIsSparse(const mxArray* array) { return array->sparse; }

bool mxIsDouble(const mxArray* array) { return array->classId == mxDOUBLE_CLASS; }

int mxGetNumberOfDimensions_700(const mxArray* array) {
  return static_cast<int>(array->dims.size());
}

const int* mxGetDimensions_700(const mxArray* array) { return array->dims.data(); }

std::size_t mxGetM(const mxArray* array) { return static_cast<std::size_t>(array->dims[0]); }

// Folds all extents after the first into one: 4 x 5 x 3 gives M = 4 and N = 15.
std::size_t mxGetN(const mxArray* array) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < array->dims.size(); ++i)
    n *= static_cast<std::size_t>(std::max(array->dims[i], 0));
  return n;
}

double mxGetScalar(const mxArray* array) {
  // Covers empty arrays and classes without storage, so firstAs finds a whole element.
  if (array->elementCount() == 0 || array->elementSize == 0) return 0.0;
  switch (array->classId) {
    case mxDOUBLE_CLASS: return larch::host::firstAs<double>(array);
    case mxSINGLE_CLASS: return larch::host::firstAs<float>(array);
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS: return larch::host::firstAs<std::uint8_t>(array);
    case mxINT8_CLASS: return larch::host::firstAs<std::int8_t>(array);
    case mxCHAR_CLASS:
    case mxUINT16_CLASS: return larch::host::firstAs<std::uint16_t>(array);
    case mxINT16_CLASS: return larch::host::firstAs<std::int16_t>(array);
    case mxUINT32_CLASS: return larch::host::firstAs<std::uint32_t>(array);
    case mxINT32_CLASS: return larch::host::firstAs<std::int32_t>(array);
    case mxUINT64_CLASS: return larch::host::firstAs<std::uint64_t>(array);
    case mxINT64_CLASS: return larch::host::firstAs<std::int64_t>(array);
    default: return 0.0;
  }
}

void* mxGetData(const mxArray* array) {
  return const_cast<unsigned char*>(array->storage.data());
}

mxArray* mxCreateNumericArray_700(int ndims, const int* dims, mxClassID classId,
                                  mxComplexity /*complexity*/) {
  std::vector<int> extents(dims, dims + std::max(ndims, 0));
  larch::host::Array array = larch::host::makeArray(classId, std::move(extents));
  // Taken before the move below, which leaves `array` null.
  mxArray* raw = array.get();
  if (active) active->created.push_back(std::move(array));
  else array.release();  // outside a call the caller owns it
  return raw;
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so the second pass needs another.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  // The extra byte is the string's own terminator: "hello" has size 5 and needs 6.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (active && active->console) *active->console += text;
  if (larch::host::echo) {
    std::fputs(text.c_str(), larch::host::echo);
    std::fflush(larch::host::echo);
  }
  return length;
}

// The exception copies the text, so `message` may point into a buffer that unwinding destroys.
void mexErrMsgTxt(const char* message) { throw larch::host::MexError(message); }

}  // extern "C"
