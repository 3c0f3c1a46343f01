#include "panel_view.h"

#include "parts/panel.h"

namespace sim::script {

bool PanelView::refresh() {
    uint64_t v = hh_.panel.frame_version();
    if (valid_ && v == version_) return false;
    const Picture& pic = hh_.panel.picture();
    lines_.clear();
    for (const TextRun& r : reader_.read(pic, hh_.panel.take_changed_rows()))
        lines_.push_back({r.x, r.y, r.fg, r.bg, r.text});
    version_ = v;
    valid_ = true;
    return true;
}

const Frame& PanelView::picture() {
    refresh();
    return hh_.panel.picture();
}

const std::vector<ScreenLine>& PanelView::lines() {
    refresh();
    return lines_;
}

}  // namespace sim::script
