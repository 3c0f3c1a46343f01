// The contact sheet: every distinct screen of a run side by side at twice its size, each with
// the device time it appeared, as one RGB picture.
#pragma once
#include <cstdint>
#include <vector>

#include "screens.h"

namespace sim::script {

struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
};

// Screens without a kept picture are left out; an empty image when none has one.
RgbImage contact_sheet(const std::vector<Screen>& screens);

}  // namespace sim::script
