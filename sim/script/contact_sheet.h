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

// Screens without a kept picture are left out: a run of screens that differ only in their
// numbers is one tile labelled with their count ("x12"); screens beyond the pictures kept are
// counted at the bottom ("+40 more"). An empty image when no screen has a picture.
RgbImage contact_sheet(const std::vector<Screen>& screens);

}  // namespace sim::script
