// The native backend: the firmware compiled for the host runs against the device models. Its
// register accesses, flash reads and no-ops reach the device through the plover_* functions of
// the board layer, and each costs a fixed number of cycles (DeviceConfig).
//
// The firmware runs on a stack of its own (a fiber) that hands control back and forth with
// the caller by switching stacks on the caller's thread, so only one of the two ever runs and a
// hand-off costs no more than a function call. At every reset the firmware's globals get their
// initial values back and main starts again. The firmware is one set of globals per process:
// only one NativeBackend may exist at a time. An exception that escapes the firmware (a model
// that finds the device misused) comes out of run_until.
#pragma once
#include <ucontext.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "accel/probe.h"
#include "backend.h"
#include "device.h"

namespace sim {

// On an x86-64 host the backend is also the idle fast-forward's state probe: at a register
// read, what the firmware's next steps depend on is its globals, the stack in use and the
// callee-saved registers at the call (the others are dead across a call), which the entry of
// plover_sfr_read saves. A poll loop that leaves all of them as it found it is jumped.
class NativeBackend : public Backend, public StateProbe {
public:
    explicit NativeBackend(Device& dev);
    ~NativeBackend() override;
    const char* name() const override { return "native"; }
    void run_until(Cycle t) override;

    // What the stand-in application does once the bootloader calls its entry: clear the
    // watchdog forever (default), or return at once to the bootloader.
    enum class AppBehaviour { ClearWatchdog, Return };
    void set_app_behaviour(AppBehaviour b) { app_ = b; }

    Device& device() { return dev_; }

    // Used by the board-layer entry points.
    void checkpoint();
    void app_standin(uint32_t addr);

    // StateProbe. Comparing the state costs about as much as an iteration of a short loop.
    void note_state() override;
    bool same_state() const override;
    Cycle comparison_worth() const override { return 4; }
    uint32_t first_note_at() const override { return 2; }
    bool compares_timed_polls() const override { return false; }

private:
    static void fiber_entry(unsigned hi, unsigned lo);
    void fiber_main();
    void yield_to_caller();
    void switch_to_fiber();
    template <class F>
    void state_parts(F&& part) const;

    Device& dev_;
    AppBehaviour app_ = AppBehaviour::ClearWatchdog;
    std::unique_ptr<char[]> stack_;
    ucontext_t caller_{}, fiber_{};
    std::exception_ptr escaped_;
    std::vector<char> noted_;  // the state note_state() saw: its first noted_size_ bytes
    size_t noted_size_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool quitting_ = false;
};

// Lets a test call firmware functions directly on its own thread against a device (no main
// loop, no thread). A reset raised meanwhile throws FirmwareReset out of the call.
class DirectFirmware {
public:
    explicit DirectFirmware(Device& dev);
    ~DirectFirmware();
    DirectFirmware(const DirectFirmware&) = delete;
    DirectFirmware& operator=(const DirectFirmware&) = delete;
};

struct FirmwareReset {};

// Restores every global of the host-compiled firmware to its initial value.
void restore_firmware_globals();

}  // namespace sim
