#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cpu/image.h"
#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "parts/card_image.h"
#include "screen/png.h"
#include "screen/text.h"
#include "serve.h"


namespace sim::web {
namespace {

namespace fs = std::filesystem;

// --- JSON ---

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));
                }
        }
    }
    return out + "\"";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

void reply(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json, "application/json");
}

void fail(httplib::Response& res, int status, const std::string& why) {
    reply(res, status, "{\"ok\":false,\"error\":" + json_string(why) + "}");
}

void ok(httplib::Response& res, const std::string& extra = "") {
    reply(res, 200, "{\"ok\":true" + (extra.empty() ? "" : "," + extra) + "}");
}

// The answer to an input that the device thread took (done) or did not (it has stopped, or is
// stuck in a step that outlasted the wait).
void done(httplib::Response& res, bool taken, const std::string& extra = "") {
    if (taken)
        ok(res, extra);
    else
        fail(res, 503, "the device did not take the input");
}

// --- screen text ---

// The runs of one line of text joined into a string, each run at its column.
std::vector<std::string> text_lines(const std::vector<TextRun>& runs) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < runs.size();) {
        std::string line;
        size_t j = i;
        for (; j < runs.size() && runs[j].y == runs[i].y; j++) {
            size_t col = size_t(runs[j].x + 3) / 6;
            if (line.size() < col)
                line.resize(col, ' ');
            else if (!line.empty())
                line.push_back(' ');
            line += runs[j].text;
        }
        lines.push_back(line);
        i = j;
    }
    return lines;
}

std::string text_json(const std::vector<TextRun>& runs) {
    std::string s = "\"text\":[";
    for (size_t i = 0; i < runs.size(); i++) {
        const TextRun& r = runs[i];
        if (i) s += ",";
        s += "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) + ",\"fg\":" + std::to_string(r.fg) +
             ",\"bg\":" + std::to_string(r.bg) + ",\"text\":" + json_string(r.text) + "}";
    }
    s += "],\"lines\":[";
    auto lines = text_lines(runs);
    for (size_t i = 0; i < lines.size(); i++) s += (i ? "," : "") + json_string(lines[i]);
    return s + "]";
}

// --- requests ---

std::optional<bool> flag(const httplib::Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    std::string v = req.get_param_value(name);
    if (v == "1" || v == "true" || v == "on") return true;
    if (v == "0" || v == "false" || v == "off") return false;
    return std::nullopt;
}

// The Host a browser sends for this server: the loopback address or name with our port. Any
// other is a page of some other site reaching us through a name that it controls.
bool local_host(const std::string& host, int port) {
    std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + p) return true;
    return false;
}

}  // namespace

struct WebServer::Impl {
    DeviceRunner& runner;
    TempDir& uploads;
    httplib::Server http;
    int port = -1;
    std::atomic<unsigned> shots{0};

    // Screen text, read again only when the frame changes.
    std::mutex text_mu;
    uint64_t text_frame = ~uint64_t(0);
    std::string text_cache;

    Impl(DeviceRunner& r, TempDir& u) : runner(r), uploads(u) { routes(); }

    std::string screen_text(const Snapshot& s) {
        std::lock_guard lk(text_mu);
        if (s.frame != text_frame) {
            text_cache = text_json(read_text(s.picture));
            text_frame = s.frame;
        }
        return text_cache;
    }

    std::string state_json() {
        Snapshot s = runner.snapshot();
        std::ostringstream o;
        o << "{\"time\":" << s.time << ",\"seconds\":" << to_seconds(s.time) << ",\"speed\":" << s.speed
          << ",\"target_speed\":" << s.target_speed << ",\"powered\":" << json_bool(s.powered)
          << ",\"led\":" << json_bool(s.led) << ",\"led_flashes\":" << s.led_flashes << ",\"buttons\":{";
        for (size_t i = 0; i < kButtons; i++)
            o << (i ? "," : "") << json_string(button_name(Button(i))) << ":" << json_bool(s.buttons[i]);
        o << "},\"card\":{\"inserted\":" << json_bool(s.card) << ",\"label\":" << json_string(s.card_label)
          << ",\"files\":[";
        for (size_t i = 0; i < s.card_files.size(); i++) o << (i ? "," : "") << json_string(s.card_files[i]);
        o << "]},\"resets\":" << s.resets << ",\"app_starts\":" << s.app_starts
          << ",\"backend\":" << json_string(s.backend) << ",\"frame\":" << s.frame
          << ",\"error\":" << json_string(s.error) << "," << screen_text(s) << "}";
        return o.str();
    }

    bool guard(const httplib::Request& req, httplib::Response& res) {
        if (!local_host(req.get_header_value("Host"), port)) {
            fail(res, 403, "this server answers only to 127.0.0.1 and localhost");
            return false;
        }
        if (req.method == "POST" && req.has_header("Origin") &&
            req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
            fail(res, 403, "requests from another site's page are refused");
            return false;
        }
        return true;
    }

    void routes() {
        http.set_payload_max_length(kMaxCardImage + (1u << 20));
        // Each open connection holds a worker: idle ones go after a second, so that a stop
        // does not wait long for them.
        http.set_keep_alive_timeout(1);
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        http.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(kPageHtml, "text/html; charset=utf-8");
        });
        http.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, state_json()); });
        http.Get("/api/screen.raw", [this](const httplib::Request& req, httplib::Response& res) { screen_raw(req, res); });
        http.Get("/api/screen.png", [this](const httplib::Request& req, httplib::Response& res) { screen_png(req, res); });
        http.Post("/api/button", [this](const httplib::Request& req, httplib::Response& res) { button(req, res); });
        http.Post("/api/reset", [this](const httplib::Request&, httplib::Response& res) {
            if (!runner.snapshot().powered) return fail(res, 409, "the device is switched off");
            done(res, runner.reset());
        });
        http.Post("/api/power", [this](const httplib::Request& req, httplib::Response& res) {
            bool on = flag(req, "on").value_or(!runner.snapshot().powered);
            done(res, runner.set_power(on), std::string("\"powered\":") + json_bool(on));
        });
        http.Post("/api/speed", [this](const httplib::Request& req, httplib::Response& res) {
            double f = 0;
            try {
                f = std::stod(req.get_param_value("factor"));
            } catch (std::exception&) {
                return fail(res, 400, "factor: a number from 0.01 to 100");
            }
            if (!(f >= DeviceRunner::kMinSpeed && f <= DeviceRunner::kMaxSpeed))
                return fail(res, 400, "factor: a number from 0.01 to 100");
            runner.set_speed(f);
            ok(res);
        });
        http.Post("/api/card", [this](const httplib::Request& req, httplib::Response& res) { card(req, res); });
        http.Post("/api/card/remove", [this](const httplib::Request&, httplib::Response& res) {
            done(res, runner.remove_card());
        });
        http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                res.set_content("{\"ok\":false,\"error\":\"HTTP " + std::to_string(res.status) + "\"}",
                                "application/json");
            }
        });
    }

    void screen_raw(const httplib::Request& req, httplib::Response& res) {
        Snapshot s = runner.snapshot();
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame", std::to_string(s.frame));
        if (req.has_param("frame") && req.get_param_value("frame") == std::to_string(s.frame)) {
            res.status = 204;
            return;
        }
        std::string body(s.picture.size() * 2, '\0');
        for (size_t i = 0; i < s.picture.size(); i++) {
            body[2 * i] = char(s.picture[i] & 0xFF);
            body[2 * i + 1] = char(s.picture[i] >> 8);
        }
        res.set_content(body, "application/octet-stream");
    }

    void screen_png(const httplib::Request& req, httplib::Response& res) {
        int scale = 1;
        if (req.has_param("scale")) {
            try {
                scale = std::stoi(req.get_param_value("scale"));
            } catch (std::exception&) {
                scale = 0;
            }
            if (scale < 1 || scale > 16) return fail(res, 400, "scale: 1 to 16");
        }
        Snapshot s = runner.snapshot();
        std::string path = uploads.path() + "/screen-" + std::to_string(++shots) + ".png";
        std::string error;
        bool written = write_png(path, s.picture, scale, &error);
        std::string png;
        if (written) {
            std::ifstream f(path, std::ios::binary);
            std::ostringstream b;
            b << f.rdbuf();
            png = b.str();
        }
        std::error_code ec;
        fs::remove(path, ec);
        if (!written || png.empty()) return fail(res, 500, "screenshot: " + error);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame", std::to_string(s.frame));
        res.set_content(png, "image/png");
    }

    void button(const httplib::Request& req, httplib::Response& res) {
        auto b = parse_button(req.get_param_value("name"));
        if (!b) return fail(res, 400, "name: 1, 2, 3, 4, 5 or power");
        auto down = flag(req, "down");
        if (!down) return fail(res, 400, "down: 0 or 1");
        done(res, runner.set_button(*b, *down));
    }

    void card(const httplib::Request& req, httplib::Response& res) {
        if (!req.is_multipart_form_data()) return fail(res, 400, "send the files as multipart/form-data");
        bool has_image = req.has_file("image");
        size_t nhex = req.files.count("hex");
        if (has_image == (nhex > 0)) return fail(res, 400, "send either one card image (image) or HEX files (hex)");
        std::string dir = uploads.fresh_subdir();
        if (has_image) {
            if (req.files.count("image") != 1) return fail(res, 400, "one card image at a time");
            auto f = req.get_file_value("image");
            if (f.content.empty()) return fail(res, 400, "the card image is empty");
            if (f.content.size() > kMaxCardImage) return fail(res, 413, "a card image may hold at most 64 MiB");
            uploads.write(dir, "CARD.IMG", f.content);
            std::string label = short_name(f.filename);
            return done(res, runner.insert_card(std::vector<uint8_t>(f.content.begin(), f.content.end()), label, {}),
                        "\"label\":" + json_string(label));
        }
        if (nhex > kMaxHexFiles) return fail(res, 413, "at most 64 HEX files on one card");
        CardImageSpec spec;
        std::vector<std::string> names;
        auto range = req.files.equal_range("hex");
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.content.size() > kMaxHexFile) return fail(res, 413, "a HEX file may hold at most 4 MiB");
            names.push_back(short_name(it->second.filename));
        }
        make_unique(names);
        size_t i = 0;
        for (auto it = range.first; it != range.second; ++it, ++i) {
            const std::string& content = it->second.content;
            uploads.write(dir, names[i], content);
            spec.entries.push_back(CardEntry::file(names[i], std::vector<uint8_t>(content.begin(), content.end())));
        }
        fit_to_files(spec);
        std::string error;
        std::vector<uint8_t> image = make_card_image(spec, &error);
        if (image.empty()) return fail(res, 500, "cannot make the card: " + error);
        uploads.write(dir, "CARD.IMG", std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        std::string label;
        for (auto& n : names) label += (label.empty() ? "" : " ") + n;
        std::string files = "[";
        for (size_t k = 0; k < names.size(); k++) files += (k ? "," : "") + json_string(names[k]);
        done(res, runner.insert_card(std::move(image), label, names),
             "\"label\":" + json_string(label) + ",\"files\":" + files + "]");
    }
};

WebServer::WebServer(DeviceRunner& runner, TempDir& uploads) : impl_(std::make_unique<Impl>(runner, uploads)) {}
WebServer::~WebServer() { stop(); }

int WebServer::bind(int port) {
    if (port == 0)
        impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
    else
        impl_->port = impl_->http.bind_to_port("127.0.0.1", port) ? port : -1;
    return impl_->port;
}

void WebServer::listen() { impl_->http.listen_after_bind(); }
void WebServer::stop() { impl_->http.stop(); }

// --- the command ---

namespace {

// SIGINT and SIGTERM only write a byte into a pipe; a thread of ours reads it and stops the
// server outside the signal handler.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char b = 1;
    ssize_t n = write(g_signal_pipe[1], &b, 1);
    (void)n;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return !f.bad();
}

}  // namespace

int serve_main(const ServeOptions& opts) {
    auto say = [&](const std::string& msg) { std::fprintf(stderr, "plover-sim serve: %s\n", msg.c_str()); };
    std::string cpu = opts.cpu.empty() ? "mips" : opts.cpu;
    if (cpu != "mips" && cpu != "native") return say("--cpu: mips or native"), 2;
    if (opts.port < 0 || opts.port > 65535) return say("--port: 0 to 65535"), 2;
    if (!(opts.speed >= DeviceRunner::kMinSpeed && opts.speed <= DeviceRunner::kMaxSpeed))
        return say("--speed: 0.01 to 100"), 2;
    std::error_code ec;
    std::string image = opts.image.empty() ? sim::default_image_path() : opts.image;
    if (cpu == "mips" && !fs::is_regular_file(image, ec)) return say("--image: no bootloader image at " + image), 2;

    std::string flash;
    if (!opts.flash.empty() && fs::exists(opts.flash, ec)) {
        if (!read_file(opts.flash, flash)) return say("--flash: cannot read " + opts.flash), 2;
        if (flash.size() != kFlashSize)
            return say("--flash: " + opts.flash + " holds " + std::to_string(flash.size()) +
                       " bytes; program flash is " + std::to_string(kFlashSize) + " bytes"),
                   2;
    }
    std::shared_ptr<CardStore> card;  // a file of any size: mapped, read where the device looks
    if (!opts.card.empty()) {
        std::string why;
        if (!(card = CardStore::open(opts.card, &why))) return say("--card: " + why), 2;
    }

    std::unique_ptr<TempDir> uploads;
    try {
        uploads = std::make_unique<TempDir>();
    } catch (std::exception& ex) {
        return say(ex.what()), 1;
    }

    DeviceRunner::Command prepare = [&](Handheld& hh) {
        if (!flash.empty()) {
            std::copy(flash.begin(), flash.end(), hh.dev.bus().flash.begin());
            hh.dev.flash_changed(kFlashBase, kFlashSize);
        }
    };
    DeviceRunner::BackendFactory make = [&](Handheld& hh) -> std::unique_ptr<Backend> {
        if (cpu == "mips") return std::make_unique<MipsBackend>(hh.dev, image);
        return std::make_unique<NativeBackend>(hh.dev);
    };
    DeviceRunner runner(make, opts.speed, prepare);
    try {
        runner.start();
    } catch (std::exception& ex) {
        return say("cannot start the " + cpu + " backend: " + ex.what()), 1;
    }
    if (card) {
        std::string label = short_name(opts.card);
        runner.insert_card(card, label, {});
    }

    WebServer server(runner, *uploads);
    int port = server.bind(opts.port);
    if (port < 0) {
        runner.stop();
        return say("cannot listen on 127.0.0.1:" + std::to_string(opts.port)), 1;
    }
    if (!opts.quiet) std::printf("plover-sim serve: the hand-held is at http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
    std::fflush(stdout);
    if (opts.on_listen) opts.on_listen(port);

    if (pipe(g_signal_pipe) != 0) {
        runner.stop();
        return say("cannot make a pipe"), 1;
    }
    std::thread watcher([&] {
        char b;
        while (read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        server.stop();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    server.listen();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    on_signal(0);  // the listen ended otherwise: let the watcher go
    watcher.join();
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);

    int status = 0;
    runner.stop([&](Handheld& hh) {
        if (opts.flash.empty()) return;
        std::ofstream f(opts.flash, std::ios::binary);
        f.write(reinterpret_cast<const char*>(hh.dev.bus().flash.data()), std::streamsize(kFlashSize));
        if (!f.flush()) {
            say("--flash: cannot write " + opts.flash);
            status = 1;
        }
    });
    return status;
}

}  // namespace sim::web
