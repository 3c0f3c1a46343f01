// The hand-held in a web browser: a server on 127.0.0.1 that runs the device paced to real time
// and serves a page showing its screen, status LED, buttons, card slot and power, with an API
// for scripts and tests.
//
// API (all answers JSON unless said otherwise; POST parameters as query or form fields):
//   GET  /                       the page (works offline: nothing comes from elsewhere)
//   GET  /api/state              time, speed, LED, buttons, power, card, screen text
//   GET  /api/screen.png?scale=N the screen as PNG, each pixel N x N (1..16, default 1)
//   GET  /api/screen.raw?frame=N the screen as 128*128 RGB565 words, little-endian; 204 when
//                                the frame is still N; the frame number in X-Frame
//   POST /api/button?name=B&down=0|1   B: 1..5 or power
//   POST /api/reset              a reset (no effect while switched off)
//   POST /api/power?on=0|1       switch the supply on or cut it (no `on`: toggle)
//   POST /api/speed?factor=F     pace: F times real time (0.01..100)
//   POST /api/card               multipart: `hex` (one or more HEX files; a card is made of
//                                them) or `image` (a card image); replaces a card in the slot
//   POST /api/card/remove        takes the card out
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runner.h"
#include "uploads.h"

namespace httplib {
class Server;
}

namespace sim::web {

struct ServeOptions {
    int port = 8080;              // 0: any free port
    // mips (or empty): the bootloader image on the MIPS emulator; native: the firmware compiled
    // for the host.
    std::string cpu;
    std::string image;            // bootloader image (Intel HEX) for mips; empty: the built one
    std::string flash;            // program flash: loaded at start when the file exists, saved at exit
    std::string card;             // a card image in the slot from the start
    std::string card_kind;        // its kind, "sdsc" or "sdhc"; empty: by its size
    double speed = 1.0;
    bool quiet = false;
    // Called once the server listens, with its port (tests use it to find a free port).
    std::function<void(int port)> on_listen;
};

// Runs the server until SIGINT, SIGTERM or SIGHUP. Returns the process exit status: 0 after a
// clean stop, 2 when the options or files are unusable or the port is taken, 1 when the server
// cannot start otherwise.
int serve_main(const ServeOptions& opts);

// What one client may take of the server: connections served at once (more are answered 503
// at once and closed), and the time one request may take from its first byte (or from the
// previous answer on the same connection) to its last; a client slower than that is cut off.
struct ClientLimits {
    size_t connections = 32;
    std::chrono::milliseconds request_time{10000};
};

// The HTTP side alone, on a runner that the caller owns.
class WebServer {
public:
    WebServer(DeviceRunner& runner, TempDir& uploads, ClientLimits limits = {});
    ~WebServer();
    // Binds 127.0.0.1:port (0: any free port); the port bound, or -1.
    int bind(int port);
    // Serves until stop() (blocking).
    void listen();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page, as served at "/".
extern const char* const kPageHtml;

}  // namespace sim::web
