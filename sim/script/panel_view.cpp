#include "panel_view.h"

#if PLOVER_SIM_HAVE_PANEL
#include "parts/panel.h"
#include "screen/png.h"
#include "screen/text.h"
#endif

namespace sim::script {

#if PLOVER_SIM_HAVE_PANEL

void PanelView::refresh() {
    uint64_t v = hh_.panel.frame_version();
    if (valid_ && v == version_) return;
    picture_ = hh_.panel.picture();
    lines_.clear();
    for (const TextRun& r : read_text(picture_)) lines_.push_back({r.x, r.y, r.fg, r.bg, r.text});
    version_ = v;
    valid_ = true;
}

bool write_frame_png(const std::string& path, const Frame& f, int scale, std::string* error) {
    return write_png(path, f, scale, error);
}

bool write_rgb_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   std::string* error) {
    return write_png_rgb(path, width, height, rgb, error);
}

#else

void PanelView::refresh() { valid_ = true; }

bool write_frame_png(const std::string&, const Frame&, int, std::string* error) {
    if (error) *error = "this build has no panel model";
    return false;
}

bool write_rgb_png(const std::string&, int, int, const std::vector<uint8_t>&, std::string* error) {
    if (error) *error = "this build has no PNG writer";
    return false;
}

#endif

const Frame& PanelView::picture() {
    refresh();
    return picture_;
}

const std::vector<ScreenLine>& PanelView::lines() {
    refresh();
    return lines_;
}

}  // namespace sim::script
