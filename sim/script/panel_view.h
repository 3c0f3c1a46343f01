// The runner's view of the hand-held's panel: the picture as shown and its text (read again only
// when the panel's frame version moved).
#pragma once
#include <cstdint>
#include <vector>

#include "handheld.h"
#include "screens.h"

namespace sim::script {

class PanelView {
public:
    explicit PanelView(Handheld& hh) : hh_(hh) {}
    const Frame& picture();
    const std::vector<ScreenLine>& lines();

private:
    void refresh();
    Handheld& hh_;
    bool valid_ = false;
    uint64_t version_ = 0;
    Frame picture_{};
    std::vector<ScreenLine> lines_;
};

}  // namespace sim::script
