#include "steps.h"

#include "pool.h"

namespace campaign {

using sim::Button;

std::string stem(const std::string& f) { return f.substr(0, f.find('.')); }

bool title_to_list(Rig& r, const std::string& name, std::string& why) {
    if (r.wait_text(name, kScreenWait)) return true;
    why = "no file list with " + name + ", screen: " + r.screen();
    return false;
}

bool measure_loader_hold(const RigConfig& cfg, Cycle& hold, std::string& why) {
    auto outs = run_cases(1, 1, [&](size_t) {
        Outcome o;
        Rig r(cfg);
        r.power_cut();
        r.run_for(from_ms(50));
        r.hh.buttons.set(Button::B1, true);
        r.power_on();
        Cycle t0 = r.now();
        if (!r.wait_text("Tavik's Quillmate", kScreenWait, from_ms(1)))
            return set_note(o, "no title screen with button 1 held, screen: %s", r.screen().c_str()), o;
        o.ok = 1;
        o.delay = r.now() - t0;
        return o;
    });
    if (!outs[0].done || !outs[0].ok) {
        why = outs[0].note;
        return false;
    }
    hold = outs[0].delay + from_ms(10);
    return true;
}

void boot_loader(Rig& r) {
    if (r.hh.dev.powered()) {
        r.power_cut();
        r.run_for(from_ms(50));
    }
    r.hh.buttons.set(Button::B1, true);
    r.power_on();
    r.run_for(r.cfg.loader_hold);
    r.hh.buttons.set(Button::B1, false);
}

bool boot_to_list(Rig& r, const std::string& name, std::string& why) {
    boot_loader(r);
    return title_to_list(r, name, why);
}

bool load_check(Rig& r, std::string& why) {
    r.press(Button::B4);
    if (r.wait_text("change your mind!", kScreenWait)) return true;
    why = "no confirmation screen, screen: " + r.screen();
    return false;
}

void press_program(Rig& r) {
    r.hh.buttons.set(Button::B1, true);
    r.run_for(from_ms(30));
    r.hh.buttons.set(Button::B1, false);
}

Boot boot_plain(Rig& r) {
    uint64_t starts = r.app_starts();
    if (!r.hh.dev.powered()) r.power_on();
    // The prompt lasts 101 ticks; the check follows at once.
    r.run_until([&] { return r.app_starts() > starts; }, from_ms(1000), from_ms(50));
    Boot b = Boot::Neither;
    r.run_until(
        [&] {
            if (r.app_starts() > starts) b = Boot::Started;
            else if (r.shows("WARNING!")) b = Boot::Warned;
            return b != Boot::Neither;
        },
        kScreenWait, from_ms(20));
    return b;
}

}  // namespace campaign
