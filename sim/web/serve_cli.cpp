// plover-serve: the hand-held in a web browser, on http://127.0.0.1:PORT/.
#include <CLI/CLI.hpp>

#include "serve.h"

int main(int argc, char** argv) {
    CLI::App app{"Runs the plover hand-held with its firmware and shows it in a web browser on 127.0.0.1.",
                 "plover-serve"};
    sim::web::ServeOptions opts;
    app.add_option("--port", opts.port, "TCP port on 127.0.0.1 (0: any free port)")->capture_default_str();
    app.add_option("--cpu", opts.cpu, "mips: the bootloader image on the MIPS emulator; native: the firmware compiled for the host (default: mips where built)")
        ->check(CLI::IsMember({"mips", "native"}));
    app.add_option("--image", opts.image, "the bootloader image (Intel HEX) for --cpu mips");
    app.add_option("--flash", opts.flash, "program flash: loaded at start when the file exists, saved at the end");
    app.add_option("--card", opts.card, "an SD card image in the slot from the start");
    app.add_option("--speed", opts.speed, "pace, in multiples of real time (0.01 to 100)")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return sim::web::serve_main(opts);
}
