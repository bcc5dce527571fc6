// Prints the descriptions of network/neighborhoods.h, one per line:
// the connectivity, the row count, the column count, then every value in
// column-major order with 17 significant digits (exact for a double).
#include <cstdio>

#include "network/neighborhoods.h"

int main() {
  for (int connectivity : {4, 8, 6, 26}) {
    const larch::Neighborhood n = larch::neighborhood(connectivity);
    std::printf("%d %d %d", connectivity, n.rows, n.columns);
    for (double value : n.values) std::printf(" %.17g", value);
    std::printf("\n");
  }
  return 0;
}
