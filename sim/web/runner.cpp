#include "runner.h"

#include <algorithm>
#include <stdexcept>

#include "parts/sdcard.h"

namespace sim::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Pin kLed{PA, 3};
// Longest run between two looks at the queue, in wall time at the pacing's speed.
constexpr double kSliceSeconds = 0.005;
// When the host falls further behind than this, the debt is dropped rather than caught up.
constexpr double kMaxLagSeconds = 0.25;
// Speed is measured over this much wall time.
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);

}  // namespace

DeviceRunner::DeviceRunner(BackendFactory make, double speed, Command prepare)
    : make_(std::move(make)), prepare_(std::move(prepare)) {
    speed = std::clamp(speed, kMinSpeed, kMaxSpeed);
    speed_ = speed;
    wanted_speed_ = speed;
}

DeviceRunner::~DeviceRunner() { stop(); }

void DeviceRunner::start() {
    std::unique_lock lk(mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { thread_main(); });
    cv_.wait(lk, [&] { return running_ || !start_error_.empty(); });
    if (!start_error_.empty()) {
        lk.unlock();
        thread_.join();
        throw std::runtime_error(start_error_);
    }
}

void DeviceRunner::stop(Command last) {
    {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        last_ = std::move(last);
        cv_.notify_all();
    }
    thread_.join();
}

bool DeviceRunner::lit() const {
    const Device& dev = hh_->dev;
    bool output = !(hh_->dev.ports().reg(PA, Ports::TRIS) & (1u << kLed.bit));
    return dev.powered() && output && !dev.pin(kLed);
}

void DeviceRunner::thread_main() {
    try {
        hh_ = std::make_unique<Handheld>();
        if (prepare_) prepare_(*hh_);
        backend_ = make_(*hh_);
        if (!backend_) throw std::runtime_error("no backend");
    } catch (std::exception& ex) {
        std::lock_guard lk(mu_);
        start_error_ = ex.what();
        if (start_error_.empty()) start_error_ = "the device could not be started";
        cv_.notify_all();
        return;
    }
    hh_->dev.add_pin_listener([this](Pin p, bool) {
        if (!(p == kLed)) return;
        bool now = lit();
        if (now && !led_was_lit_) led_flashes_++;
        led_was_lit_ = now;
    });
    publish(true);
    {
        std::lock_guard lk(mu_);
        running_ = true;
        cv_.notify_all();
    }

    Clock::time_point wall0 = Clock::now();
    Cycle dev0 = hh_->dev.now();
    try {
        for (;;) {
            run_commands();
            {
                std::lock_guard lk(mu_);
                if (stopping_) break;
            }
            double wanted = wanted_speed_.load();
            Clock::time_point wall = Clock::now();
            if (wanted != speed_) {  // a new pace starts from here
                speed_ = wanted;
                wall0 = wall;
                dev0 = hh_->dev.now();
            }
            double rate = speed_ * double(kClockHz);
            Cycle now = hh_->dev.now();
            Cycle target = dev0 + Cycle(std::chrono::duration<double>(wall - wall0).count() * rate);
            if (target > now + Cycle(kMaxLagSeconds * rate)) {  // the host cannot keep up
                wall0 = wall;
                dev0 = now;
                target = now;
            }
            bool ran = false;
            if (target > now) {
                backend_->run_until(std::min(target, now + std::max<Cycle>(1, Cycle(kSliceSeconds * rate))));
                ran = true;
            }
            publish(false);
            // Caught up: sleep until the next slice is due or a command comes.
            if (!ran || hh_->dev.now() >= target) {
                std::unique_lock lk(mu_);
                cv_.wait_for(lk, std::chrono::milliseconds(2), [&] { return stopping_ || !queue_.empty(); });
            }
        }
        if (last_) last_(*hh_);
    } catch (std::exception& ex) {
        std::lock_guard lk(mu_);
        snap_.error = ex.what();
    }
    backend_.reset();
    std::deque<Queued> left;
    {
        std::lock_guard lk(mu_);
        running_ = false;
        left.swap(queue_);
        cv_.notify_all();
    }
    // Commands nobody will run: their waiters give up at once.
    for (auto& q : left) q.done->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
}

void DeviceRunner::run_commands() {
    std::deque<Queued> todo;
    {
        std::lock_guard lk(mu_);
        todo.swap(queue_);
    }
    if (todo.empty()) return;
    for (auto& q : todo) q.fn(*hh_);
    publish(false);
    for (auto& q : todo) q.done->set_value();
}

bool DeviceRunner::call(Command fn, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    {
        std::lock_guard lk(mu_);
        if (!running_ || stopping_) return false;
        queue_.push_back({std::move(fn), std::move(done)});
        cv_.notify_all();
    }
    if (f.wait_for(timeout) != std::future_status::ready) return false;
    try {
        f.get();
        return true;
    } catch (std::future_error&) {  // dropped unrun: the device thread stopped
        return false;
    }
}

bool DeviceRunner::set_button(Button b, bool down) {
    return call([b, down](Handheld& hh) { hh.buttons.set(b, down); });
}

bool DeviceRunner::reset() {
    return call([](Handheld& hh) {
        if (hh.dev.powered()) hh.dev.reset(ResetCause::Software);
    });
}

bool DeviceRunner::set_power(bool on) {
    return call([on](Handheld& hh) {
        if (on)
            hh.dev.power_on();
        else
            hh.dev.power_cut();
    });
}

void DeviceRunner::set_speed(double factor) {
    if (!(factor == factor)) return;  // NaN
    wanted_speed_ = std::clamp(factor, kMinSpeed, kMaxSpeed);
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

bool DeviceRunner::insert_card(std::vector<uint8_t> image, std::string label, std::vector<std::string> files) {
    return insert_card(std::make_shared<CardStore>(std::move(image)), std::move(label), std::move(files));
}

bool DeviceRunner::insert_card(std::shared_ptr<CardStore> image, std::string label, std::vector<std::string> files,
                               std::optional<CardKind> kind) {
    auto opts = SdCard::options_for(*image, kind, nullptr);
    if (!opts) opts = SdCard::options_for(*image, std::nullopt, nullptr);
    return call([this, image, opts = *opts, label = std::move(label), files = std::move(files)](Handheld& hh) {
        hh.slot.insert(std::make_shared<SdCard>(hh.dev, image, opts));
        card_label_ = label;
        card_files_ = files;
    });
}

bool DeviceRunner::remove_card() {
    return call([](Handheld& hh) { hh.slot.remove(); });
}

void DeviceRunner::publish(bool first) {
    Handheld& hh = *hh_;
    Clock::time_point wall = Clock::now();
    samples_.push_back({wall, hh.dev.now()});
    while (samples_.size() > 2 && wall - samples_[1].wall >= kSpeedWindow) samples_.pop_front();
    double speed = 0;
    if (samples_.size() >= 2) {
        double dt = std::chrono::duration<double>(samples_.back().wall - samples_.front().wall).count();
        if (dt > 0) speed = to_seconds(samples_.back().time - samples_.front().time) / dt;
    }
    bool now_lit = lit();
    if (now_lit && !led_was_lit_) led_flashes_++;
    led_was_lit_ = now_lit;

    const Picture& pic = hh.panel.picture();
    uint64_t frame = hh.panel.frame_version();
    std::lock_guard lk(mu_);
    snap_.time = hh.dev.now();
    snap_.powered = hh.dev.powered();
    snap_.led = now_lit;
    snap_.led_flashes = led_flashes_;
    for (size_t i = 0; i < kButtons; i++) snap_.buttons[i] = hh.buttons.down(Button(i));
    if (first || frame != snap_.frame) {
        snap_.picture = pic;
        snap_.frame = frame;
    }
    snap_.speed = speed;
    snap_.target_speed = speed_;
    snap_.card = hh.slot.occupied();
    if (!snap_.card) {
        card_label_.clear();
        card_files_.clear();
    }
    snap_.card_label = card_label_;
    snap_.card_files = card_files_;
    uint64_t resets = 0;
    for (unsigned c = 0; c < 4; c++) resets += hh.dev.resets(ResetCause(c));
    snap_.resets = resets;
    snap_.app_starts = hh.dev.app_starts();
    snap_.backend = backend_ ? backend_->name() : "";
    cv_.notify_all();
}

Snapshot DeviceRunner::snapshot() const {
    std::lock_guard lk(mu_);
    return snap_;
}

bool DeviceRunner::wait_for_time(Cycle t, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return snap_.time >= t || !running_; }) && snap_.time >= t;
}

}  // namespace sim::web
