// A hand-held whose firmware has set up the board and initialised the panel, for tests that call
// the display code directly and look at what the panel shows.
#pragma once
#include <gtest/gtest.h>

#include "board/board.h"
#include "cpu/native.h"
#include "display/display.h"
#include "handheld.h"

class PanelFixture : public ::testing::Test {
protected:
    sim::Handheld hh;
    sim::DirectFirmware fw{hh.dev};
    void SetUp() override {
        inithardware();
        oled_init();
    }
    const sim::Picture& pic() const { return hh.panel.picture(); }
};
