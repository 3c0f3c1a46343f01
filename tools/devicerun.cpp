#include "devicerun.h"

namespace tools {

DeviceRun run_load_on_device(const std::vector<uint8_t>&) {
    DeviceRun r;
    r.error = "the card and panel models are not in this build yet";
    return r;
}

}  // namespace tools
