#include "network/run_state.h"

namespace larch {

RunState run;

}  // namespace larch
