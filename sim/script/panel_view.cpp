#include "panel_view.h"

#include "parts/panel.h"
#include "screen/text.h"

namespace sim::script {

void PanelView::refresh() {
    uint64_t v = hh_.panel.frame_version();
    if (valid_ && v == version_) return;
    picture_ = hh_.panel.picture();
    lines_.clear();
    for (const TextRun& r : read_text(picture_)) lines_.push_back({r.x, r.y, r.fg, r.bg, r.text});
    version_ = v;
    valid_ = true;
}

const Frame& PanelView::picture() {
    refresh();
    return picture_;
}

const std::vector<ScreenLine>& PanelView::lines() {
    refresh();
    return lines_;
}

}  // namespace sim::script
