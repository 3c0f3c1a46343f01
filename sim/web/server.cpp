#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include "core/json.h"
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


// Connections as the server's workers take them: at most `limits.connections` are served at a
// time (one more is answered 503 at once and closed), and a connection whose request takes
// longer than `limits.request_time` (a client sending a byte now and then) is shut down by a
// reaper thread. The HTTP library hands its task queue only a closure per accepted connection,
// so the queue finds the connection's socket itself: the one socket on the server's port whose
// peer it does not know yet (the library accepts and enqueues one connection at a time).
class Connections {
public:
    explicit Connections(ClientLimits limits) : limits_(limits), reaper_([this] { reap(); }) {}
    ~Connections() {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        reaper_.join();
    }
    void set_port(int port) { port_ = port; }
    size_t workers() const { return limits_.connections + 4; }  // a few more: refusals are quick

    // In the accepting thread, for the connection just accepted: the work to queue in its place.
    std::function<void()> take(std::function<void()> serve) {
        std::lock_guard lk(mu_);
        int fd = newest_socket();
        if (fd < 0) return serve;  // not found: served without a deadline
        if (conns_.size() >= limits_.connections) {
            refuse(fd);
            close(fd);
            return serve;  // the library's work then ends at once on the shut socket
        }
        auto it = conns_.insert(conns_.end(), {fd, peer_of(fd), Clock::now() + limits_.request_time});
        return [this, it, serve = std::move(serve)] {
            current_ = &*it;
            serve();
            std::lock_guard lk(mu_);
            close(it->watch);
            conns_.erase(it);
            current_ = nullptr;
        };
    }
    // In a worker: an answer went out on its connection; the next request gets its own time.
    void answered() {
        std::lock_guard lk(mu_);
        if (current_) current_->deadline = Clock::now() + limits_.request_time;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Conn {
        int watch;         // our own descriptor of the connection's socket
        std::string peer;  // its address and port, as getpeername gives them
        Clock::time_point deadline;
    };

    static std::string peer_of(int fd) {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
        return std::string(reinterpret_cast<const char*>(&a), n);
    }
    static int local_port(int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
        return ntohs(a.sin_port);
    }
    // A duplicate of the socket accepted last, or -1. Only open descriptors are looked at.
    int newest_socket() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
            int fd = std::atoi(e.path().filename().c_str());
            if (local_port(fd) != port_) continue;
            std::string peer = peer_of(fd);
            if (peer.empty()) continue;  // the listening socket
            bool known = false;
            for (const Conn& c : conns_) known = known || c.peer == peer;
            if (!known) return fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        return -1;
    }
    static void refuse(int fd) {
        const std::string body = "{\"ok\":false,\"error\":\"too many connections; try again soon\"}";
        const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ssize_t n = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        (void)n;
        shutdown(fd, SHUT_RDWR);
    }
    void reap() {
        std::unique_lock lk(mu_);
        while (!quit_) {
            cv_.wait_for(lk, std::chrono::milliseconds(100));
            auto now = Clock::now();
            for (Conn& c : conns_)
                if (c.deadline <= now) {
                    shutdown(c.watch, SHUT_RDWR);
                    c.deadline = Clock::time_point::max();
                }
        }
    }

    ClientLimits limits_;
    int port_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Conn> conns_;
    bool quit_ = false;
    static thread_local Conn* current_;  // the connection this worker serves
    std::thread reaper_;
};
thread_local Connections::Conn* Connections::current_ = nullptr;

// The library's worker pool, with every connection going through Connections first.
class GuardedQueue : public httplib::TaskQueue {
public:
    explicit GuardedQueue(Connections& c) : conns_(c), pool_(c.workers()) {}
    void enqueue(std::function<void()> fn) override { pool_.enqueue(conns_.take(std::move(fn))); }
    void shutdown() override { pool_.shutdown(); }

private:
    Connections& conns_;
    httplib::ThreadPool pool_;
};

}  // namespace

struct WebServer::Impl {
    DeviceRunner& runner;
    TempDir& uploads;
    Connections conns;
    httplib::Server http;
    int port = -1;
    std::atomic<unsigned> shots{0};

    // Screen text, read again only when the frame changes.
    std::mutex text_mu;
    uint64_t text_frame = ~uint64_t(0);
    std::string text_cache;

    Impl(DeviceRunner& r, TempDir& u, ClientLimits limits) : runner(r), uploads(u), conns(limits) {
        http.new_task_queue = [this] { return new GuardedQueue(conns); };
        http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.request_time).count() + 1, 0);
        http.set_logger([this](const httplib::Request&, const httplib::Response&) { conns.answered(); });
        routes();
    }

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

    // Every request names this server in exactly one Host header; a request that changes
    // anything comes from this server's own page, which a browser says in its Origin header
    // (scripts send it too: -H 'Origin: http://127.0.0.1:PORT').
    bool guard(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("Host") != 1) {
            fail(res, 400, "a request carries exactly one Host header");
            return false;
        }
        if (!local_host(req.get_header_value("Host"), port)) {
            fail(res, 403, "this server answers only to 127.0.0.1 and localhost");
            return false;
        }
        if (req.method != "GET" && req.method != "HEAD" &&
            (req.get_header_value_count("Origin") != 1 ||
             req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))) {
            fail(res, 403, "a request that changes the device must come from this server's page (its Origin header)");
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

    // Uploads stay in memory: the card is made of them (in the card builder's own scratch
    // space, gone when it returns) and handed to the device; nothing is kept on disk.
    void card(const httplib::Request& req, httplib::Response& res) {
        if (!req.is_multipart_form_data()) return fail(res, 400, "send the files as multipart/form-data");
        bool has_image = req.has_file("image");
        size_t nhex = req.files.count("hex");
        if (has_image == (nhex > 0)) return fail(res, 400, "send either one card image (image) or HEX files (hex)");
        if (has_image) {
            if (req.files.count("image") != 1) return fail(res, 400, "one card image at a time");
            auto f = req.get_file_value("image");
            if (f.content.empty()) return fail(res, 400, "the card image is empty");
            if (f.content.size() > kMaxCardImage) return fail(res, 413, "a card image may hold at most 64 MiB");
            std::string label = short_name(f.filename);
            return done(res, runner.insert_card(std::vector<uint8_t>(f.content.begin(), f.content.end()), label, {}),
                        "\"label\":" + json_string(label));
        }
        if (nhex > kMaxHexFiles) return fail(res, 413, "at most 64 HEX files on one card");
        std::vector<std::string> names;
        auto range = req.files.equal_range("hex");
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.content.size() > kMaxHexFile) return fail(res, 413, "a HEX file may hold at most 4 MiB");
            names.push_back(short_name(it->second.filename));
            if (!card_name_usable(names.back()))
                return fail(res, 400, names.back() + " is a name FAT keeps for a device; rename the file");
        }
        make_unique(names);
        CardImageSpec spec;
        size_t i = 0;
        for (auto it = range.first; it != range.second; ++it, ++i) {
            const std::string& content = it->second.content;
            spec.entries.push_back(CardEntry::file(names[i], std::vector<uint8_t>(content.begin(), content.end())));
        }
        size_card_for_upload(spec);
        std::string error;
        std::vector<uint8_t> image = make_card_image(spec, &error);
        if (image.empty()) {
            // The builder's reasons name its scratch files: for the server's log, not the page.
            std::fprintf(stderr, "plover-sim serve: cannot make a card of the upload: %s\n", error.c_str());
            return fail(res, 500, "the server could not make a card of these files");
        }
        size_t bytes = image.size();
        std::string label;
        for (auto& n : names) label += (label.empty() ? "" : " ") + n;
        std::string files = "[";
        for (size_t k = 0; k < names.size(); k++) files += (k ? "," : "") + json_string(names[k]);
        done(res, runner.insert_card(std::move(image), label, names),
             "\"label\":" + json_string(label) + ",\"files\":" + files + "],\"card_bytes\":" + std::to_string(bytes));
    }
};

WebServer::WebServer(DeviceRunner& runner, TempDir& uploads, ClientLimits limits)
    : impl_(std::make_unique<Impl>(runner, uploads, limits)) {}
WebServer::~WebServer() { stop(); }

int WebServer::bind(int port) {
    if (port == 0)
        impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
    else
        impl_->port = impl_->http.bind_to_port("127.0.0.1", port) ? port : -1;
    impl_->conns.set_port(impl_->port);
    return impl_->port;
}

void WebServer::listen() { impl_->http.listen_after_bind(); }
void WebServer::stop() { impl_->http.stop(); }

// --- the command ---

namespace {

// SIGINT, SIGTERM and SIGHUP only write a byte into a pipe; a thread of ours reads it and stops
// the server outside the signal handler, so that everything is put away as on any stop.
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

// Whether another socket holds 127.0.0.1:port (what a failed bind most often means).
bool port_in_use(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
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
    std::optional<CardKind> card_kind;
    if (!opts.card.empty()) {
        std::string why;
        if (!(card = CardStore::open(opts.card, &why))) return say("--card: " + why), 2;
        if (!opts.card_kind.empty() && !(card_kind = parse_card_kind(opts.card_kind)))
            return say("--card-kind: sdsc or sdhc"), 2;
        if (card_kind && !(why = card_kind_refusal(*card_kind, card->sectors())).empty())
            return say("--card: card image " + opts.card + ": " + why), 2;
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
        runner.insert_card(card, label, {}, card_kind);
    }

    WebServer server(runner, *uploads);
    int port = server.bind(opts.port);
    if (port < 0) {
        runner.stop();
        if (port_in_use(opts.port))
            return say("port " + std::to_string(opts.port) +
                       " on 127.0.0.1 is in use (another server?); choose another with --port, or --port 0 for any free one"),
                   2;
        return say("cannot listen on 127.0.0.1:" + std::to_string(opts.port)), 1;
    }
    // The stop signals are ours before anyone is told where we listen.
    if (pipe(g_signal_pipe) != 0) {
        runner.stop();
        return say("cannot make a pipe"), 1;
    }
    // A stop asked for before the server has started listening would be lost: the watcher asks
    // again until the listen has ended.
    std::atomic<bool> listened{false};
    std::thread watcher([&] {
        char b;
        while (read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        while (!listened) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {}, old_term {}, old_hup {};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);
    if (!opts.quiet) std::printf("plover-sim serve: the hand-held is at http://127.0.0.1:%d/ (Ctrl-C stops)\n", port);
    std::fflush(stdout);
    if (opts.on_listen) opts.on_listen(port);
    server.listen();
    listened = true;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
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
