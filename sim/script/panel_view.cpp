#include "panel_view.h"

#include "parts/panel.h"

namespace sim::script {

bool PanelView::refresh() {
    uint64_t v = hh_.panel.frame_version();
    if (valid_ && v == version_) return false;
    const Picture& pic = hh_.panel.picture();
    bool differs = false;
    reader_.read(pic, hh_.panel.take_changed_rows(), &differs);
    version_ = v;
    if (valid_ && !differs) return false;  // written again as it was
    valid_ = true;
    return true;
}

const Frame& PanelView::picture() {
    refresh();
    return hh_.panel.picture();
}

const std::vector<ScreenLine>& PanelView::lines() {
    refresh();
    return reader_.runs();
}

}  // namespace sim::script
