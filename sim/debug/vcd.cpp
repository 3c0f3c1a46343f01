#include "vcd.h"

#include <algorithm>
#include <fstream>

#include "parts/buttons.h"
#include "parts/panel.h"
#include "parts/slot.h"
#include "pic32/spi.h"

namespace sim {
namespace {

struct Line {
    const char* name;
    Pin pin;
};
// The board's lines (as the board is wired: buttons 1 to 4 share the panel's and the SPI outputs' lines).
const Line kLines[] = {
    {"led", {PA, 3}},
    {"power_down", {PA, 4}},
    {"card_cs_sense", CardSlot::kChipSelect},
    {"panel_cs_button2", Panel::kChipSelect},
    {"panel_dc_button1", Panel::kDataCommand},
    {"panel_reset", Panel::kReset},
    {"sck1", {PB, 14}},
    {"sdo1_button3", {PA, 8}},
    {"sck2", {PB, 15}},
    {"sdo2_button4", {PA, 1}},
    {"button5", {PA, 9}},
    {"power_button", {PA, 7}},
};
const char* const kBuses[] = {"spi1_out", "spi1_in", "spi2_out", "spi2_in"};
const char* const kBits[] = {"spi1_bits", "spi2_bits"};

std::string bus_value(uint32_t v, unsigned bits) {
    std::string s = "b";
    for (unsigned i = bits; i-- > 0;) s += (v >> i) & 1 ? '1' : '0';
    return s;
}

// Identifiers of printable characters, as short as they can be.
std::string vcd_id(uint32_t n) {
    std::string s;
    do {
        s += char('!' + n % 94);
        n /= 94;
    } while (n);
    return s;
}

}  // namespace

std::vector<std::string> VcdWriter::signal_names() {
    std::vector<std::string> v;
    for (const Line& l : kLines) v.push_back(l.name);
    for (const char* b : kBuses) v.push_back(b);
    for (const char* b : kBits) v.push_back(b);
    return v;
}

uint32_t VcdWriter::add_var(const std::string& scope, const std::string& name, unsigned width, const std::string& initial) {
    vars_.push_back({scope, name, width, vcd_id(uint32_t(vars_.size())), initial});
    return uint32_t(vars_.size() - 1);
}

bool VcdWriter::start(Handheld& hh, const std::vector<std::string>& signals, std::string* error) {
    auto wanted = [&](const std::string& n) {
        if (signals.empty()) return std::find(std::begin(kBits), std::end(kBits), n) == std::end(kBits);
        return std::find(signals.begin(), signals.end(), n) != signals.end();
    };
    std::vector<std::string> known = signal_names();
    for (const std::string& s : signals)
        if (std::find(known.begin(), known.end(), s) == known.end()) {
            *error = "--vcd-signals: no signal \"" + s + "\"; the signals are:";
            for (const std::string& k : known) *error += " " + k;
            return false;
        }
    Device& dev = hh.dev;
    dev_ = &dev;
    start_ = dev.now();
    for (const Line& l : kLines) {
        if (!wanted(l.name)) continue;
        uint32_t var = add_var("board", l.name, 1, dev.pin(l.pin) ? "1" : "0");
        dev.add_pin_listener(l.pin, [this, var, &dev](Pin, bool level) { note(dev.now(), var, level ? "1" : "0"); });
    }
    for (int bus = 0; bus < 2; bus++) {
        Spi& spi = bus == 0 ? dev.spi1() : dev.spi2();
        std::string n = "spi" + std::to_string(bus + 1);
        bool words = wanted(n + "_out") || wanted(n + "_in"), bits = wanted(n + "_bits");
        if (!words && !bits) continue;
        int out = wanted(n + "_out") ? int(add_var("board", n + "_out", 8, "bz")) : -1;
        int in = wanted(n + "_in") ? int(add_var("board", n + "_in", 8, "bz")) : -1;
        int clk = -1, bit_out = -1, bit_in = -1;
        if (bits) {
            clk = int(add_var(n + "_bits", "clock", 1, "0"));
            bit_out = int(add_var(n + "_bits", "out", 1, "0"));
            bit_in = int(add_var(n + "_bits", "in", 1, "0"));
        }
        spi.set_tap([=, this](Cycle at, uint32_t o, uint32_t i, unsigned width, Cycle cpb) {
            // Words of 16 or 32 bits show as such on 8-bit buses: the low byte (the panel and
            // the card take bytes).
            if (out >= 0) note(at, uint32_t(out), bus_value(o, 8));
            if (in >= 0) note(at, uint32_t(in), bus_value(i, 8));
            Cycle end = at + width * cpb;
            if (out >= 0) note(end, uint32_t(out), "bz");
            if (in >= 0) note(end, uint32_t(in), "bz");
            if (clk < 0) return;
            for (unsigned b = 0; b < width; b++) {  // most significant bit first, clock idle low
                Cycle t = at + b * cpb;
                unsigned k = width - 1 - b;
                note(t, uint32_t(bit_out), (o >> k) & 1 ? "1" : "0");
                note(t, uint32_t(bit_in), (i >> k) & 1 ? "1" : "0");
                note(t + cpb / 2, uint32_t(clk), "1");
                note(t + cpb, uint32_t(clk), "0");
            }
        });
    }
    if (vars_.empty()) {
        *error = "--vcd-signals: no signal";
        return false;
    }
    return true;
}

bool VcdWriter::write(const std::string& path, std::string* error) const {
    std::ofstream f(path, std::ios::binary);
    auto ns = [&](Cycle c) { return ((c - start_) * 125 + 1) / 3; };  // 125/3 ns a cycle, rounded
    f << "$comment plover hand-held, device time $end\n$timescale 1ns $end\n";
    std::string scope;
    for (const Var& v : vars_) {
        if (v.scope != scope) {
            if (!scope.empty()) f << "$upscope $end\n";
            f << "$scope module " << v.scope << " $end\n";
            scope = v.scope;
        }
        f << "$var wire " << v.width << ' ' << v.id << ' ' << v.name << " $end\n";
    }
    f << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Var& v : vars_) f << v.initial << (v.width > 1 ? " " : "") << v.id << '\n';
    f << "$end\n";
    std::vector<const Change*> order;
    order.reserve(changes_.size());
    Cycle now = dev_ ? dev_->now() : start_;
    for (const Change& c : changes_)
        if (c.at <= now) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(), [](const Change* a, const Change* b) { return a->at < b->at; });
    uint64_t last = 0;
    for (const Change* c : order) {
        uint64_t t = ns(std::max(c->at, start_));
        if (t != last) f << '#' << t << '\n';
        last = t;
        const Var& v = vars_[c->var];
        f << c->value << (v.width > 1 ? " " : "") << v.id << '\n';
    }
    if (ns(now) != last) f << '#' << ns(now) << '\n';
    if (!f.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
