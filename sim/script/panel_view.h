// The runner's view of the hand-held's panel: the picture as shown, its text (read again only
// when the panel's frame version moved), and pictures written as PNG.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handheld.h"
#include "screens.h"

// The panel model and the screen reader join the build separately; until both are there the
// runner works without a screen (every text expectation fails, no screenshots).
#if __has_include("parts/panel.h") && __has_include("screen/text.h") && __has_include("screen/png.h")
#define PLOVER_SIM_HAVE_PANEL 1
#else
#define PLOVER_SIM_HAVE_PANEL 0
#endif

namespace sim::script {

class PanelView {
public:
    explicit PanelView(Handheld& hh) : hh_(hh) {}
    static constexpr bool available() { return PLOVER_SIM_HAVE_PANEL; }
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

bool write_frame_png(const std::string& path, const Frame& f, int scale, std::string* error);
bool write_rgb_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   std::string* error);

}  // namespace sim::script
