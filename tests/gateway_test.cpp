#include <gtest/gtest.h>

#include "host/embedded_host.h"

using namespace larch::host;

TEST(Smoke, ConstantImage) {
  Plugin plugin(LARCH_PLUGIN_DIR "/larch_u8.so");
  Array image = makeArray(mxUINT8_CLASS, {3, 3});
  Array lambda = makeScalar(1.0);
  Array nbhd = makeDoubleMatrix(4, 4, {1, 1, 1, 0, 1, 1, -1, 0, 1, 1, 0, 1, 1, 1, 0, -1});
  CallResult r = plugin.call(1, {image.get(), lambda.get(), nbhd.get()});
  std::cout << r.console << "\n" << r.error << "\n";
  uint8_t* px = dataOf<uint8_t>(image);
  for (int i = 0; i < 9; ++i) px[i] = (i * 37) % 11;
  r = plugin.call(1, {image.get(), lambda.get(), nbhd.get()});
  std::cout << r.console << "\n" << r.error << "\n";
  ASSERT_TRUE(r.outputs[0]);
  for (int i = 0; i < 9; ++i) std::cout << int(dataOf<uint8_t>(r.outputs[0])[i]) << " ";
}
