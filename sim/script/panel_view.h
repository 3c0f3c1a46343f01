// The runner's view of the hand-held's panel: the picture as shown and its text, brought up to
// date only when the panel's frame version moved, and then only in the rows the panel wrote.
#pragma once
#include <cstdint>
#include <vector>

#include "handheld.h"
#include "screen/text.h"
#include "screens.h"

namespace sim::script {

class PanelView {
public:
    explicit PanelView(Handheld& hh) : hh_(hh) {}
    const Frame& picture();
    const std::vector<ScreenLine>& lines();
    // Brings the view up to date; true when the picture changed since the last call.
    bool refresh();

private:
    Handheld& hh_;
    bool valid_ = false;
    uint64_t version_ = 0;
    TextReader reader_;
};

}  // namespace sim::script
