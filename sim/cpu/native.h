// The native backend: the firmware compiled for the host runs against the device models. Its
// register accesses, flash reads and no-ops reach the device through the plover_* functions of
// the board layer, and each costs a fixed number of cycles (DeviceConfig).
//
// The firmware runs on a thread of its own that hands control back and forth with the caller,
// so only one of the two ever runs. At every reset the firmware's globals get their initial
// values back and main starts again. The firmware is one set of globals per process: only one
// NativeBackend may exist at a time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "backend.h"
#include "device.h"

namespace sim {

class NativeBackend : public Backend {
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

private:
    void fiber_main();
    void yield_to_caller();

    Device& dev_;
    AppBehaviour app_ = AppBehaviour::ClearWatchdog;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool fiber_turn_ = false;
    bool started_ = false;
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
