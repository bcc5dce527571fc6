// Runs one plug-in on raw arrays through the embedded host, the way a
// numerical host calls it: the reference for the Python package's results.
//
//   larch_plugin_run PLUGIN CLASS DIMS IMAGE LAMBDA LAMBDA_DIMS NBHD_ROWS NBHD_COLS NBHD OUT
//
// CLASS is logical, uint8 or uint16; DIMS and LAMBDA_DIMS are extents such as
// 5x4 or 5x4x3; IMAGE, LAMBDA and NBHD are files of raw column-major elements
// (the image's class, doubles, doubles). The console goes to standard output;
// the output array is written to OUT. Exit status 0 when the plug-in returned
// an output, 1 when it raised an error or returned none (the console and the
// error then say why), 2 when the command line or a file is wrong.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/embedded_host.h"

namespace {

std::vector<int> extentsOf(const std::string& text) {
  std::vector<int> extents;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, 'x')) extents.push_back(std::stoi(part));
  return extents;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

larch::host::Array arrayFrom(mxClassID classId, const std::vector<int>& extents,
                             const std::string& path) {
  larch::host::Array array = larch::host::makeArray(classId, extents);
  const std::vector<unsigned char> bytes = readFile(path);
  if (bytes.size() != array->storage.size())
    throw std::runtime_error(path + " does not hold the array's " +
                             std::to_string(array->storage.size()) + " bytes");
  std::memcpy(array->storage.data(), bytes.data(), bytes.size());
  return array;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::cerr << "usage: larch_plugin_run PLUGIN CLASS DIMS IMAGE LAMBDA LAMBDA_DIMS NBHD_ROWS "
                 "NBHD_COLS NBHD OUT\n";
    return 2;
  }
  try {
    const std::string className = argv[2];
    const mxClassID classId = className == "logical" ? mxLOGICAL_CLASS
                              : className == "uint8" ? mxUINT8_CLASS
                              : className == "uint16" ? mxUINT16_CLASS
                                                      : mxUNKNOWN_CLASS;
    if (classId == mxUNKNOWN_CLASS) throw std::runtime_error("unknown class " + className);
    const larch::host::Array image = arrayFrom(classId, extentsOf(argv[3]), argv[4]);
    const larch::host::Array lambda = arrayFrom(mxDOUBLE_CLASS, extentsOf(argv[6]), argv[5]);
    const larch::host::Array nbhd =
        arrayFrom(mxDOUBLE_CLASS, {std::stoi(argv[7]), std::stoi(argv[8])}, argv[9]);

    const larch::host::Plugin plugin(argv[1]);
    const larch::host::CallResult result = plugin.call(1, {image.get(), lambda.get(), nbhd.get()});
    std::cout << result.console;
    if (result.raisedError) {
      std::cerr << result.error << "\n";
      return 1;
    }
    if (result.outputs.empty() || !result.outputs[0]) return 1;
    std::ofstream out(argv[10], std::ios::binary);
    const auto& storage = result.outputs[0]->storage;
    out.write(reinterpret_cast<const char*>(storage.data()),
              static_cast<std::streamsize>(storage.size()));
    return out ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "larch_plugin_run: " << e.what() << "\n";
    return 2;
  }
}
