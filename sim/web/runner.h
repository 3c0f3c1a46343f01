// The hand-held running on a thread of its own, paced to real time. Everything else reaches it
// only through this class: commands go into a queue that the device thread empties between two
// slices of running, and what the device shows is published as a snapshot after every slice.
// Only the device thread ever calls the backend (run_until) or touches the Handheld.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu/backend.h"
#include "handheld.h"
#include "parts/card_store.h"

namespace sim::web {

// What a viewer of the device sees, as of the end of the latest slice.
struct Snapshot {
    Cycle time = 0;
    bool powered = true;
    bool led = false;           // the status LED is lit now (RA3 an output, driven low)
    uint64_t led_flashes = 0;   // times the LED came on since the server started
    std::array<bool, kButtons> buttons{};
    Picture picture{};
    uint64_t frame = 0;         // changes whenever `picture` does
    double speed = 0;           // device time per wall time over the last half second
    double target_speed = 1;    // what the pacing aims at
    bool card = false;          // a card is in the slot
    std::string card_label;     // what the card was made from
    std::vector<std::string> card_files;
    uint64_t resets = 0;        // resets of any cause
    uint64_t app_starts = 0;    // calls of the application entry
    std::string backend;
    std::string error;          // the device thread stopped on this
};

class DeviceRunner {
public:
    using BackendFactory = std::function<std::unique_ptr<Backend>(Handheld&)>;
    using Command = std::function<void(Handheld&)>;

    // `prepare` runs on the device thread before the backend is made (load flash, insert a
    // card); `make` then makes the backend there.
    DeviceRunner(BackendFactory make, double speed = 1.0, Command prepare = {});
    ~DeviceRunner();
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    // Starts the device thread; throws std::runtime_error with the reason when the backend
    // cannot be made.
    void start();
    // Stops the device thread; `last` then runs on it, after the last slice (save flash).
    void stop(Command last = {});

    // Runs `fn` on the device thread between two slices and waits for it; the snapshot then
    // shows its effect. False when the device thread has stopped or did not get to it within
    // `timeout`.
    bool call(Command fn, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Inputs, each done on the device thread before it returns; false as for call().
    bool set_button(Button b, bool down);
    bool reset();                    // a software reset; ignored while switched off
    bool set_power(bool on);         // the supply: on, or cut
    bool insert_card(std::vector<uint8_t> image, std::string label, std::vector<std::string> files);
    // The card is of `kind`, or of the kind its size makes it (as real cards are) when none is
    // given or the image is too large for it.
    bool insert_card(std::shared_ptr<CardStore> image, std::string label, std::vector<std::string> files,
                     std::optional<CardKind> kind = std::nullopt);
    bool remove_card();
    void set_speed(double factor);   // 1 = real time; clamped to [0.01, 100]

    Snapshot snapshot() const;
    // Waits until the snapshot's device time reaches `t`; false on timeout.
    bool wait_for_time(Cycle t, std::chrono::milliseconds timeout) const;

    static constexpr double kMinSpeed = 0.01, kMaxSpeed = 100;

private:
    void thread_main();
    void run_commands();
    void publish(bool first);
    bool lit() const;

    BackendFactory make_;
    Command prepare_;
    std::unique_ptr<Handheld> hh_;
    std::unique_ptr<Backend> backend_;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;      // commands queued, stop, snapshot published
    struct Queued {
        Command fn;
        std::shared_ptr<std::promise<void>> done;
    };
    std::deque<Queued> queue_;
    bool stopping_ = false;
    bool started_ = false;
    bool running_ = false;
    std::string start_error_;
    Command last_;
    Snapshot snap_;

    // Device-thread state.
    double speed_ = 1;
    std::atomic<double> wanted_speed_{1};
    uint64_t led_flashes_ = 0;
    bool led_was_lit_ = false;
    std::string card_label_;
    std::vector<std::string> card_files_;
    struct Sample {
        std::chrono::steady_clock::time_point wall;
        Cycle time;
    };
    std::deque<Sample> samples_;
};

}  // namespace sim::web
