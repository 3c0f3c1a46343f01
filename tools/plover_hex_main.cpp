// plover-hex: what the hand-held's bootloader will do with an application HEX file, the
// checksum it will show, and conversion of ELF, binary and HEX files into the form it accepts.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "command_line.h"
#include "devicerun.h"
#include "image.h"
#include "inputs.h"
#include "loadmodel.h"

namespace {

int cmd_check(const std::string& path, bool model_only, bool strict, const tools::DeviceRunOptions& run) {
    std::string err;
    auto file = tools::read_file(path, &err);
    if (!file) {
        std::cerr << "plover-hex: " << err << "\n";
        return 2;
    }
    // Not text at all: the device still reads it as it reads any file, and says so.
    std::string not_text = tools::not_text_reason(path, *file);
    if (!not_text.empty()) std::cerr << "plover-hex: " << not_text << "\n";

    tools::LoadOutcome m = tools::model_load(*file);
    std::vector<std::vector<std::string>> screens;
    bool device_good = m.good();
    bool watchdog_reset = false;
    if (!model_only) {
        tools::DeviceRunOptions opts = run;
        opts.card_name = tools::card_name_for(path);
        tools::DeviceRun d = tools::run_load_on_device(*file, opts);
        if (!d.ran) {
            std::cerr << "plover-hex: the virtual device could not run: " << d.error << "\n";
            return 3;
        }
        screens = d.screens;
        watchdog_reset = d.watchdog_reset;
        device_good = d.programmed && d.verified;
        if (!watchdog_reset && (device_good != m.good() || (d.programmed && d.sum != m.sum)))
            std::cerr << "plover-hex: the virtual device and the file model disagree; the device's words stand\n";
    } else {
        screens = {tools::verdict_lines(m)};
    }

    // The device's screens, in order; the words about a record carry its line in the file.
    const std::vector<std::string> verdict = tools::verdict_lines(m);
    const bool run_stopped = m.will_program() && m.program != tools::ProgramResult::Sealed;
    std::cout << path << ": the device says\n";
    for (size_t k = 0; k < screens.size(); k++) {
        if (k) std::cout << "  --\n";
        for (const std::string& l : screens[k]) {
            std::cout << "  " << l;
            if (!verdict.empty() && l == verdict.front() && m.verdict_line)
                std::cout << "    (record at line " << m.verdict_line << ")";
            else if (run_stopped && l == verdict.back() && m.program_line)
                std::cout << (m.program == tools::ProgramResult::NoCode || m.program == tools::ProgramResult::NoEntry
                                  ? "    (after the end record at line "
                                  : "    (record at line ")
                          << m.program_line << ")";
            std::cout << "\n";
        }
    }
    if (watchdog_reset) std::cout << "  (here the watchdog resets the device)\n";

    bool warned = false;
    if (!m.findings.empty()) {
        std::cout << "Also:\n";
        for (auto& f : m.findings) {
            if (f.severity == tools::Severity::Warning) warned = true;
            std::cout << "  ";
            if (f.line) std::cout << "line " << f.line << ": ";
            std::cout << (f.severity == tools::Severity::Warning ? "warning: " : "note: ") << f.text << "\n";
        }
    }
    if (watchdog_reset) {
        std::cout << "Result: the watchdog resets the device before it is done with this file; nothing is sealed.\n";
    } else if (device_good) {
        std::cout << "Result: the device programs this file and the region verifies.\n";
    } else if (!m.will_program()) {
        std::cout << "Result: the device does not program this file.\n";
    } else if (m.program != tools::ProgramResult::Sealed) {
        std::cout << "Result: programming stops without the seal; the region does not verify.\n";
    } else {
        std::cout << "Result: the device programs this file, but the region does not verify.\n";
    }
    if (!device_good) return 1;
    return strict && warned ? 1 : 0;
}

int cmd_sum(const std::string& path) {
    std::string err;
    auto file = tools::read_input_text(path, &err);
    if (!file) {
        std::cerr << "plover-hex: " << err << "\n";
        return 2;
    }
    tools::LoadOutcome m = tools::model_load(*file);
    if (!m.will_program()) {
        std::cerr << "plover-hex: " << path << ": the device does not program this file (";
        auto w = tools::verdict_lines(m);
        for (size_t i = 0; i < w.size(); i++) std::cerr << (i ? " " : "") << w[i];
        std::cerr << "), so it shows no sum; see plover-hex check\n";
        return 1;
    }
    if (m.program != tools::ProgramResult::Sealed) {
        std::cerr << "plover-hex: " << path << ": programming stops with \"" << tools::verdict_lines(m).back() << "\"";
        if (m.program_line) std::cerr << " at line " << m.program_line;
        std::cerr << " before a sum is shown; see plover-hex check\n";
        return 1;
    }
    std::printf("%08X\n", m.sum);
    return 0;
}

int cmd_convert(const std::string& in, const std::string& out, const std::string& load_address,
                const std::string& app_id, unsigned record_bytes, bool size) {
    std::string err;
    tools::ConvertOptions opts;
    opts.record_bytes = record_bytes;
    if (!load_address.empty()) {
        auto a = tools::parse_number(load_address);
        if (!a) {
            std::cerr << "plover-hex: --load-address: not a number: " << load_address << "\n";
            return 2;
        }
        opts.load_address = uint32_t(*a);
    }
    if (!app_id.empty()) {
        auto a = tools::parse_number("0x" + app_id);
        if (!a || *a > 0xFFFF || app_id.size() != 4) {
            std::cerr << "plover-hex: --app-id takes four hex digits, e.g. 4842\n";
            return 2;
        }
        opts.app_id = uint16_t(*a);
    }
    std::vector<std::string> notes;
    auto text = tools::convert_file(in, opts, &notes, &err);
    for (auto& n : notes) std::cerr << "plover-hex: " << n << "\n";
    if (!text) {
        std::cerr << "plover-hex: " << err << "\n";
        return 2;
    }
    if (!tools::write_file(out, *text, &err)) {
        std::cerr << "plover-hex: " << err << "\n";
        return 2;
    }
    // Say at once what the device will make of the result.
    std::vector<uint8_t> bytes(text->begin(), text->end());
    if (size) {
        auto source = tools::read_file(in, &err);
        std::cout << tools::app_size_report(std::filesystem::path(out).filename().string(), bytes, source ? *source : std::vector<uint8_t>{});
    }
    tools::LoadOutcome m = tools::model_load(bytes);
    for (auto& f : m.findings)
        if (f.severity == tools::Severity::Warning) std::cerr << "plover-hex: " << out << ": warning: " << f.text << "\n";
    if (!m.good()) {
        auto w = tools::verdict_lines(m);
        std::cerr << "plover-hex: " << out << ": the device will answer:";
        for (auto& s : w) std::cerr << " \"" << s << "\"";
        std::cerr << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"plover-hex: application HEX files for the plover bootloader"};
    app.require_subcommand(1);

    std::string check_file;
    bool model_only = false, strict = false;
    auto* check = app.add_subcommand("check", "say what the device will do with a HEX file");
    check->add_option("FILE", check_file, "the HEX file")->required();
    check->add_flag("--model-only", model_only, "judge from the file model alone, without the virtual device");
    check->add_flag("--strict", strict, "fail on warnings too");
    tools::DeviceRunOptions run;
    check->add_option("--cpu", run.cpu, "the virtual device's firmware: the real image on the MIPS emulator (mips, the default) or the firmware compiled for the host (native)")
        ->check(CLI::IsMember({"mips", "native"}));
    check->add_option("--image", run.image, "the bootloader image for --cpu mips (default: " + tools::default_image() + ")");

    std::string sum_file;
    auto* sum = app.add_subcommand("sum", "print the sum the device shows after \"Done. Sum=\"");
    sum->add_option("FILE", sum_file, "the HEX file")->required();

    std::string in, out, load_address, app_id;
    unsigned record_bytes = 128;
    auto* conv = app.add_subcommand("convert", "turn an ELF, binary or HEX file into one the device accepts");
    conv->add_option("IN", in, "ELF, Intel HEX or raw binary file")->required();
    conv->add_option("OUT", out, "the HEX file to write")->required();
    conv->add_option("--load-address", load_address, "where a raw binary goes (e.g. 0x9D009000); required for one");
    conv->add_option("--app-id", app_id, "set the App ID in DEVCFG3 (four hex digits; the device expects 4842)");
    bool size = false;
    conv->add_flag("--size", size, "say how much of the application region and of RAM the application takes");
    conv->add_option("--record-bytes", record_bytes, "data bytes per record, 1..128")
        ->check(CLI::Range(1u, 128u));

    plover::add_version(app, "plover-hex");
    if (int status = plover::parse_command_line(app, argc, argv); status >= 0) return status;
    if (*check) return cmd_check(check_file, model_only, strict, run);
    if (*sum) return cmd_sum(sum_file);
    if (*conv) return cmd_convert(in, out, load_address, app_id, record_bytes, size);
    return 2;
}
