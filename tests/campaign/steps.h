// What a user does with the loader, as steps on a rig. Each returns false, with the reason in
// `why`, when the screen it waits for does not come.
#pragma once
#include <string>

#include "rig.h"

namespace campaign {

// Times the steps allow (device time).
inline constexpr Cycle kScreenWait = from_ms(3000);
inline constexpr Cycle kRunWait = from_ms(20000);  // a whole erase-and-program run

// How long button 1 must stay down from power-on until the firmware has seen it: the time the
// title screen takes to come with the button held and no card, plus one tick. False with
// `why` when the title never comes.
bool measure_loader_hold(const RigConfig& cfg, Cycle& hold, std::string& why);
// Powers the device on (or resets it by a power cycle when it runs) with button 1 held for
// the rig's loader hold, so that the loader starts; the card is mounted as it would be.
void boot_loader(Rig& r);
// boot_loader, then waits for the file list to show `name` (the file's name without its
// extension).
bool boot_to_list(Rig& r, const std::string& name, std::string& why);
// From the title screen (card in the slot): waits for the file list.
bool title_to_list(Rig& r, const std::string& name, std::string& why);
// LOAD on the highlighted file, then waits for the confirmation screen.
bool load_check(Rig& r, std::string& why);
// PROGRAM on the confirmation screen; returns at once (the run goes on in the device).
void press_program(Rig& r);

// After power returns without a button: the prompt, then the checksum check. Waits until the
// application starts or the warning screen shows.
enum class Boot { Started, Warned, Neither };
Boot boot_plain(Rig& r);

std::string stem(const std::string& file_name);

}  // namespace campaign
