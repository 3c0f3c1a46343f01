// plover-sim: runs the hand-held, with its firmware, from power-on: a script presses buttons,
// inserts cards and says what the screen must show; the run ends with a report.
//
// Exit status: 0 every expectation held, 1 one failed, 2 bad usage or input, 3 time limit.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "command_line.h"
#include "cpu/elf_symbols.h"
#include "cpu/image.h"
#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "debug/tools.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "script/duration.h"
#include "script/runner.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace sim;
using namespace sim::script;

namespace {

int bad(const std::string& msg) {
    std::fprintf(stderr, "plover-sim: %s\n", msg.c_str());
    return kBadInput;
}

bool read_file(const std::string& path, std::string& out, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *error = path + " is a folder, not a file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot read " + path;
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    out = s.str();
    return true;
}

std::shared_ptr<Card> load_card(Device& dev, const std::string& path, std::optional<CardKind> kind,
                                std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        *error = "no card image " + path;
        return nullptr;
    }
    return SdCard::from_file(dev, path, kind, error);
}

// A FAT card image of the files in `dir`, written into the output folder and loaded from there.
std::shared_ptr<Card> card_from_dir(Device& dev, const std::string& dir, const std::string& out_dir,
                                    std::optional<CardKind> kind, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *error = "--card-dir: " + dir + " is not a folder";
        return nullptr;
    }
    // Every file of the folder and its subfolders, in name order, with its modification time.
    CardImageSpec spec;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file() || entry.is_directory()) paths.push_back(entry.path());
    if (ec) {
        *error = "--card-dir: cannot read " + dir + ": " + ec.message();
        return nullptr;
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        std::string name = fs::relative(p, dir).generic_string();
        if (fs::is_directory(p)) {
            spec.entries.push_back(CardEntry::directory(name));
            continue;
        }
        std::string bytes;
        if (!read_file(p.string(), bytes, error)) return nullptr;
        auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(p, ec));
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
        spec.entries.push_back(
            CardEntry::file(name, std::vector<uint8_t>(bytes.begin(), bytes.end()), "@" + std::to_string(secs)));
    }
    fit_to_files(spec);
    // The image is kept with the run's output, to look at or to use again with --card.
    std::string path = (fs::path(out_dir) / "card.img").string();
    if (!write_card_image(spec, path, error)) {
        *error = "--card-dir: " + *error;
        return nullptr;
    }
    return SdCard::from_file(dev, path, kind, error);
}

// The values of --card-kind.
const char* const kCardKindHelp =
    "the kind of card an image makes: sdsc (standard capacity, byte addresses, at most 2 GB) or sdhc (high "
    "capacity, block numbers); default: by the image's size, as real cards are (up to 2 GB sdsc, larger sdhc)";

// `plover-sim serve`: the hand-held in a web browser, paced to real time.
CLI::App* add_serve(CLI::App& app, web::ServeOptions& o) {
    CLI::App* serve = app.add_subcommand(
        "serve", "runs the hand-held paced to real time and shows it in a web browser on http://127.0.0.1:PORT/");
    serve->add_option("--port", o.port, "TCP port on 127.0.0.1 (0: any free port)")->capture_default_str();
    serve->add_option("--cpu", o.cpu, "which firmware runs: mips (default) or native")
        ->check(CLI::IsMember({"mips", "native"}));
    serve->add_option("--image", o.image, "the bootloader image (Intel HEX) for --cpu mips");
    serve->add_option("--flash", o.flash, "program flash: loaded at start when the file exists, saved at the end");
    serve->add_option("--card", o.card, "an SD card image in the slot from the start");
    serve->add_option("--card-kind", o.card_kind, kCardKindHelp)->check(CLI::IsMember({"sdsc", "sdhc"}));
    serve->add_option("--speed", o.speed, "pace, in multiples of real time (0.01 to 100)")->capture_default_str();
    return serve;
}

#if !PLOVER_SIM_SERVES
// The web server's libraries (HTTP and TLS) take milliseconds to load, at every start: this
// command leaves them out and hands `serve` over to plover-sim-serve, the same command with
// them, beside it (a build) or in ../libexec/plover (an installation), with the same command
// line. Only if that fails does it come back: exit status 1, as for a server that cannot start.
int run_server_command(char** argv) {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    std::string tried = ec ? "cannot tell where plover-sim is: " + ec.message() : "";
    if (!ec)
        for (const fs::path& server : {dir / "plover-sim-serve", dir.parent_path() / "libexec/plover/plover-sim-serve"}) {
            execv(server.c_str(), argv);
            tried += (tried.empty() ? "" : ", ") + server.string() + ": " + std::strerror(errno);
        }
    std::fprintf(stderr, "plover-sim: serve: cannot start the web server (%s)\n", tried.c_str());
    return kFailed;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    auto process_start = std::chrono::steady_clock::now();
    CLI::App app{"Runs the plover hand-held (PIC32MX170F256D, 128x128 OLED, SD card slot, buttons) with its firmware.",
                 "plover-sim"};
    std::string cpu = "mips";
    std::string image = sim::default_image_path(), flash_file, card_file, card_dir, out_dir = "plover-out";
    std::string time_limit = "10min", inline_script, script_file, card_kind_name;
    bool realtime = false;
    std::string serial_file, junit_file;
    std::vector<std::string> elf_files;
    app.add_option("--cpu", cpu, "which firmware runs: the image on the MIPS emulator (mips) or the firmware compiled for the host (native)")
        ->check(CLI::IsMember({"mips", "native"}));
    app.add_option("--image", image, "the bootloader image (Intel HEX) for --cpu mips");
    app.add_option("--flash", flash_file, "program flash: its application region loaded at start when the file exists, the whole flash saved at the end");
    auto* card_opt = app.add_option("--card", card_file, "an SD card image in the slot at power-on");
    app.add_option("--card-dir", card_dir, "a FAT card made of the files in this folder, in the slot at power-on")
        ->excludes(card_opt);
    app.add_option("--card-kind", card_kind_name, kCardKindHelp)->check(CLI::IsMember({"sdsc", "sdhc"}));
    app.add_option("--out", out_dir, "where screenshots and the report go");
    app.add_option("--time-limit", time_limit, "stop after this much device time");
    auto* e_opt = app.add_option("-e", inline_script, "the script inline, commands separated by ';' or new lines");
    app.add_flag("--realtime", realtime, "pace the device to the wall clock");
    app.add_option("--serial", serial_file, "what the device writes to UART2, raw, into this file");
    app.add_option("--junit", junit_file, "a JUnit XML report of the expectations, for CI test views");
    app.add_option("--elf", elf_files, "an ELF file of the image or the application, to name code addresses (repeatable)")
        ->check(CLI::ExistingFile)
        ->allow_extra_args(false);
    plover::add_version(app, "plover-sim");
    app.add_option("SCRIPT", script_file, "the script file ('-' reads standard input)")->excludes(e_opt);
    DebugOptions debug_opts;
    add_debug_options(app, debug_opts);
    web::ServeOptions serve_opts;
    CLI::App* serve = add_serve(app, serve_opts);
    if (int status = plover::parse_command_line(app, argc, argv); status >= 0) return status;
    if (serve->parsed()) {
        for (const CLI::Option* o : app.get_options())
            if (o->count()) return bad(o->get_name() + " is an option of a run, not of serve (put serve's options after it)");
#if PLOVER_SIM_SERVES
        return web::serve_main(serve_opts);
#else
        return run_server_command(argv);
#endif
    }

    RunOptions opts;
    opts.cpu = cpu;
    opts.out_dir = out_dir;
    opts.realtime = realtime;
    opts.progress = isatty(fileno(stderr));
    opts.process_start = process_start;
    opts.serial_file = serial_file;
    std::string error;
    auto symbols = std::make_shared<ElfSymbols>();
    for (const std::string& f : elf_files)
        if (!symbols->load(f, &error)) return bad("--elf: " + error);
    if (symbols->size()) opts.symbolize = [symbols](uint32_t a) { return symbols->name(a); };
    auto limit = parse_duration(time_limit);
    if (!limit || *limit == 0) return bad("--time-limit: \"" + time_limit + "\" is not a duration (such as 30s or 10min)");
    opts.time_limit = *limit;

    // The script.
    std::string text, origin = "-e";
    bool inline_text = false;
    if (!script_file.empty()) {
        origin = script_file == "-" ? "<stdin>" : script_file;
        if (script_file == "-") {
            std::ostringstream s;
            s << std::cin.rdbuf();
            text = s.str();
        } else if (!read_file(script_file, text, &error)) {
            return bad(error);
        }
    } else if (e_opt->count()) {
        text = inline_script;
        inline_text = true;
    }
    ParseError perr;
    auto script = parse_script(text, origin, inline_text, &perr);
    if (!script) return bad(perr.message());

    // Program flash as it was left.
    std::string flash;
    std::error_code ec;
    bool flash_exists = !flash_file.empty() && fs::exists(flash_file, ec);
    if (flash_exists) {
        if (!read_file(flash_file, flash, &error)) return bad("--flash: " + error);
        if (flash.size() != kFlashSize)
            return bad("--flash: " + flash_file + " holds " + std::to_string(flash.size()) +
                       " bytes; program flash is " + std::to_string(kFlashSize) + " bytes");
    }
    if (cpu == "mips") {
        if (!fs::is_regular_file(image, ec)) return bad("--image: no bootloader image at " + image);
        std::string probe;
        if (!read_file(image, probe, &error)) return bad("--image: " + error);
    }
    fs::create_directories(out_dir, ec);
    if (!fs::is_directory(out_dir)) return bad("--out: cannot make the folder " + out_dir);

    Handheld hh;
    std::shared_ptr<Card> card;
    std::optional<CardKind> card_kind = parse_card_kind(card_kind_name);
    if (!card_file.empty() && !(card = load_card(hh.dev, card_file, card_kind, &error))) return bad("--card: " + error);
    if (!card_dir.empty() && !(card = card_from_dir(hh.dev, card_dir, out_dir, card_kind, &error))) return bad(error);

    std::unique_ptr<Backend> backend;
    try {
        if (cpu == "mips") backend = std::make_unique<MipsBackend>(hh.dev, image);
        if (cpu == "native") backend = std::make_unique<NativeBackend>(hh.dev);
    } catch (const std::exception& ex) {
        return bad(std::string("cannot start the ") + cpu + " backend: " + ex.what());
    }
    // The application region as the last run left it. The bootloader's own flash below it is
    // the image's (the MIPS backend has just programmed it as a programmer would).
    if (flash_exists) {
        constexpr size_t kAppOffset = 0x8000;
        std::copy(flash.begin() + kAppOffset, flash.end(), hh.dev.bus().flash.begin() + kAppOffset);
        hh.dev.flash_changed(kFlashBase + kAppOffset, uint32_t(kFlashSize - kAppOffset));
    }
    if (card) hh.slot.insert(card);

    DebugTools debug;
    if (!debug.start(hh, *backend, debug_opts, symbols.get(), &error)) return bad(error);

    Runner runner(hh, *backend, opts);
    runner.set_default_card(card);
    runner.set_card_loader([&](const std::string& path, std::string* why) { return load_card(hh.dev, path, card_kind, why); });
    if (!runner.prepare(*script, &error)) return bad(error);

    RunResult result = runner.run(*script);
    backend.reset();  // the firmware stops; the device keeps its state for the report
    int status = result.status;
    if (!debug.finish(&error)) {
        std::fprintf(stderr, "plover-sim: %s\n", error.c_str());
        if (status == kPassed) status = kBadInput;
    }
    if (!runner.write_outputs(result, &error)) {
        std::fprintf(stderr, "plover-sim: %s\n", error.c_str());
        if (status == kPassed) status = kBadInput;
    }
    if (!flash_file.empty()) {
        std::ofstream f(flash_file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(hh.dev.bus().flash.data()), std::streamsize(kFlashSize));
        if (!f.flush()) {
            std::fprintf(stderr, "plover-sim: --flash: cannot write %s\n", flash_file.c_str());
            if (status == kPassed) status = kBadInput;
        }
    }
    if (!junit_file.empty()) {
        std::ofstream j(junit_file);
        j << runner.junit_xml(result, origin);
        if (!j.flush()) {
            std::fprintf(stderr, "plover-sim: --junit: cannot write %s\n", junit_file.c_str());
            if (status == kPassed) status = kBadInput;
        }
    }
    std::fputs(runner.summary(result).c_str(), stdout);
    std::printf("report: %s\n", (fs::path(out_dir) / "report.json").string().c_str());
    return status;
}
