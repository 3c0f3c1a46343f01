// The web server: upload names, the paced device thread, and the HTTP API against the firmware
// on the native backend.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cpu/native.h"
#include "pic32/ports.h"
#include "serve.h"
#include "support/hexgen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::web::DeviceRunner;
using sim::web::TempDir;

namespace {

// --- upload names ---

TEST(UploadNames, ReducedToShortNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"demo.hex", "DEMO.HEX"},
        {"DEMO.HEX", "DEMO.HEX"},
        {"../../etc/passwd", "PASSWD"},
        {"C:\\Users\\me\\my app.hex", "MYAPP.HEX"},
        {"/abs/path/x.hex", "X.HEX"},
        {"verylongname.hexfile", "VERYLONG.HEX"},
        {"a.b.c", "AB.C"},
        {".hidden", "HIDDEN"},
        {"..", "FILE"},
        {"", "FILE"},
        {"dir/", "FILE"},
        {"x*?<>|\".hex", "X______.HEX"},
        {"\xC3\xBC" "ber.hex", "__BER.HEX"},
        {"name.", "NAME"},
        {"a\nb\0c.hex", "A_B"},  // stops at the NUL of the literal: "a\nb"
        {"~1!#.h x", "~1!#.HX"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sim::web::short_name(in), want) << in;
    // Whatever comes in, what goes out is a plain name.
    for (auto [in, want] : cases) {
        std::string n = sim::web::short_name(in);
        EXPECT_EQ(n.find('/'), std::string::npos);
        EXPECT_NE(n, ".");
        EXPECT_NE(n, "..");
        EXPECT_EQ(sim::web::short_name(n), n) << "a short name stays as it is: " << n;
    }
}

TEST(UploadNames, MadeUnique) {
    std::vector<std::string> names{"DEMO.HEX", "DEMO.HEX", "APP.HEX", "DEMO.HEX", "LONGNAME.HEX", "LONGNAME.HEX",
                                   "DEMO~1.HEX", "README"};
    sim::web::make_unique(names);
    // A file already called DEMO~1.HEX keeps its name; the copies of DEMO.HEX go round it.
    EXPECT_EQ(names, (std::vector<std::string>{"DEMO.HEX", "DEMO~2.HEX", "APP.HEX", "DEMO~3.HEX", "LONGNAME.HEX",
                                               "LONGNA~1.HEX", "DEMO~1.HEX", "README"}));
}

TEST(UploadDir, HoldsOnlyShortNamesAndGoesAway) {
    std::string path;
    {
        TempDir t;
        path = t.path();
        EXPECT_TRUE(fs::is_directory(path));
        std::string d = t.fresh_subdir();
        EXPECT_EQ(fs::path(d).parent_path(), fs::path(path));
        std::string f = t.write(d, "DEMO.HEX", "abc");
        EXPECT_EQ(fs::file_size(f), 3u);
        EXPECT_THROW(t.write(d, "../ESCAPE.HEX", "x"), std::invalid_argument);
        EXPECT_THROW(t.write(d, "lower.hex", "x"), std::invalid_argument);
        EXPECT_NE(TempDir().path(), path) << "every server gets a directory of its own";
    }
    EXPECT_FALSE(fs::exists(path));
}

// --- the device thread ---

// A CPU that needs no time at all: whatever the pacing allows happens at once.
class InstantBackend : public sim::Backend {
public:
    explicit InstantBackend(sim::Device& dev) : dev_(dev) {}
    const char* name() const override { return "instant"; }
    void run_until(sim::Cycle t) override {
        calls_from = std::this_thread::get_id();
        if (t > dev_.now()) dev_.advance(t - dev_.now());
    }
    static inline std::thread::id calls_from;

private:
    sim::Device& dev_;
};

DeviceRunner::BackendFactory instant() {
    return [](sim::Handheld& hh) { return std::make_unique<InstantBackend>(hh.dev); };
}

TEST(DeviceThread, PacedToRealTimeEvenOnAnInstantCpu) {
    for (double speed : {1.0, 4.0}) {
        DeviceRunner r(instant(), speed);
        auto t0 = std::chrono::steady_clock::now();
        r.start();
        ASSERT_TRUE(r.wait_for_time(sim::from_ms(100 * uint64_t(speed)), 10s));
        std::this_thread::sleep_for(200ms);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double dev = sim::to_seconds(r.snapshot().time);
        // Never ahead of the wall clock by more than one slice.
        EXPECT_LE(dev, wall * speed + 0.01 * speed) << "speed " << speed;
        EXPECT_EQ(r.snapshot().target_speed, speed);
        EXPECT_EQ(r.snapshot().backend, "instant");
    }
}

TEST(DeviceThread, CommandsRunOnTheDeviceThreadOnly) {
    DeviceRunner r(instant());
    r.start();
    std::thread::id ran_on;
    ASSERT_TRUE(r.call([&](sim::Handheld&) { ran_on = std::this_thread::get_id(); }));
    ASSERT_TRUE(r.wait_for_time(sim::from_ms(20), 10s));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(ran_on, InstantBackend::calls_from);

    r.set_button(sim::Button::B3, true);
    EXPECT_TRUE(r.snapshot().buttons[size_t(sim::Button::B3)]);
    bool level = false;
    r.call([&](sim::Handheld& hh) { level = hh.dev.pin(sim::button_pin(sim::Button::B3)); });
    EXPECT_TRUE(level);
    r.set_power(false);
    EXPECT_FALSE(r.snapshot().powered);
    r.set_power(true);
    EXPECT_TRUE(r.snapshot().powered);
    r.stop();
    EXPECT_FALSE(r.call([](sim::Handheld&) {})) << "nothing runs after the stop";
}

TEST(DeviceThread, ABackendThatCannotStartIsReported) {
    DeviceRunner r([](sim::Handheld&) -> std::unique_ptr<sim::Backend> { throw std::runtime_error("no image here"); });
    try {
        r.start();
        FAIL() << "start() should throw";
    } catch (std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no image here");
    }
}

TEST(DeviceThread, ShortLedFlashesAreCounted) {
    DeviceRunner r(instant());
    r.start();
    // The LED on RA3 (lit while low) flashes three times for 1 us each, between two slices.
    r.call([](sim::Handheld& hh) {
        hh.dev.ports().write(size_t(sim::PA) * sim::Ports::kRegsPerPort + sim::Ports::LAT, 8);
        hh.dev.ports().write(size_t(sim::PA) * sim::Ports::kRegsPerPort + sim::Ports::TRIS, 0);
        for (int i = 0; i < 3; i++) {
            hh.dev.ports().write(size_t(sim::PA) * sim::Ports::kRegsPerPort + sim::Ports::LAT, 0);
            hh.dev.ports().write(size_t(sim::PA) * sim::Ports::kRegsPerPort + sim::Ports::LAT, 8);
        }
    });
    r.call([](sim::Handheld&) {});  // one more slice: the snapshot is out
    auto s = r.snapshot();
    EXPECT_FALSE(s.led);
    EXPECT_EQ(s.led_flashes, 3u);
    r.call([](sim::Handheld& hh) {
        hh.dev.ports().write(size_t(sim::PA) * sim::Ports::kRegsPerPort + sim::Ports::LAT, 0);
    });
    r.call([](sim::Handheld&) {});
    EXPECT_TRUE(r.snapshot().led);
    r.set_power(false);
    r.call([](sim::Handheld&) {});
    EXPECT_FALSE(r.snapshot().led) << "no LED without power";
}

// --- the HTTP API, with the firmware on the native backend ---

// An application HEX file: configuration words with the App ID, 32 bytes at the entry.
std::string app_hex() {
    std::vector<uint8_t> code;
    for (int i = 0; i < 32; i++) code.push_back(uint8_t(0xA0 + i));
    return hexgen::record(4, 0, {0x1F, 0xC0}) + hexgen::record(0, 0x0BF0, {0x48, 0x42, 0xFF, 0xFF}) +
           hexgen::record(4, 0, {0x1D, 0x00}) + hexgen::record(0, 0x9000, code) + hexgen::record(1, 0, {});
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        runner = std::make_unique<DeviceRunner>(
            [](sim::Handheld& hh) { return std::make_unique<sim::NativeBackend>(hh.dev); }, 20.0);
        runner->start();
        server = std::make_unique<sim::web::WebServer>(*runner, uploads, limits);
        port = server->bind(0);
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->listen(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(30, 0);
        // What the server's own page sends with every request that changes something.
        client->set_default_headers({{"Origin", origin()}});
        for (int i = 0; i < 200 && !client->Get("/api/state"); i++) std::this_thread::sleep_for(10ms);
    }
    void TearDown() override {
        server->stop();
        thread.join();
        runner->stop();
    }

    int post(const std::string& path) {
        auto r = client->Post(path.c_str());
        return r ? r->status : -1;
    }
    std::string state() {
        auto r = client->Get("/api/state");
        return r ? r->body : "";
    }
    // Waits (up to 20 s of wall time) until the screen shows `text`.
    bool wait_text(const std::string& text) {
        std::string quoted = text;
        for (int i = 0; i < 2000; i++) {
            if (state().find(quoted) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no \"" << text << "\" on the screen: " << state();
        return false;
    }
    void press(const char* b) {
        ASSERT_EQ(post(std::string("/api/button?name=") + b + "&down=1"), 200);
        std::this_thread::sleep_for(50ms);  // 1 s of device time at 20x: several ticks
        ASSERT_EQ(post(std::string("/api/button?name=") + b + "&down=0"), 200);
    }
    httplib::Result upload(httplib::MultipartFormDataItems items) { return client->Post("/api/card", items); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    sim::web::ClientLimits limits;
    TempDir uploads;
    std::unique_ptr<DeviceRunner> runner;
    std::unique_ptr<sim::web::WebServer> server;
    std::thread thread;
    int port = -1;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Api, PageStateAndScreen) {
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas id=\"screen\""), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page loads nothing from elsewhere";

    ASSERT_TRUE(wait_text("\"powered\":true"));
    std::string s = state();
    for (const char* field : {"\"time\":", "\"speed\":", "\"led\":", "\"led_flashes\":", "\"buttons\":{\"1\":false",
                              "\"power\":false", "\"card\":{\"inserted\":false", "\"backend\":\"native\"", "\"lines\":["})
        EXPECT_NE(s.find(field), std::string::npos) << field << " in " << s;

    auto raw = client->Get("/api/screen.raw");
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body.size(), 128u * 128u * 2u);
    std::string frame = raw->get_header_value("X-Frame");
    ASSERT_FALSE(frame.empty());
    // Unchanged frames are not sent again; a stale frame number gets the picture.
    ASSERT_EQ(post("/api/power?on=0"), 200);
    std::string off_frame = client->Get("/api/screen.raw")->get_header_value("X-Frame");
    auto same = client->Get(("/api/screen.raw?frame=" + off_frame).c_str());
    EXPECT_EQ(same->status, 204);
    EXPECT_TRUE(same->body.empty());
    EXPECT_EQ(client->Get("/api/screen.raw?frame=0")->status, 200);

    auto png = client->Get("/api/screen.png?scale=2");
    ASSERT_TRUE(png);
    ASSERT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    ASSERT_GT(png->body.size(), 24u);
    EXPECT_EQ(png->body.substr(1, 3), "PNG");
    EXPECT_EQ(uint8_t(png->body[18]), 1u);  // IHDR width 256, big-endian
    EXPECT_EQ(uint8_t(png->body[19]), 0u);
    EXPECT_EQ(fs::directory_iterator(uploads.path()), fs::directory_iterator()) << "screenshots leave nothing behind";
}

TEST_F(Api, RefusesOtherSitesAndBadParameters) {
    httplib::Headers foreign{{"Host", "attacker.example:" + std::to_string(port)}};
    EXPECT_EQ(client->Get("/api/state", foreign)->status, 403);
    httplib::Headers other_page{{"Origin", "http://attacker.example"}};
    EXPECT_EQ(client->Post("/api/reset", other_page, "", "text/plain")->status, 403);
    httplib::Headers own_page{{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    EXPECT_EQ(client->Post("/api/reset", own_page, "", "text/plain")->status, 200);
    EXPECT_EQ(client->Post("/api/reset", {{"Origin", "null"}}, "", "text/plain")->status, 403);

    const std::pair<const char*, int> cases[] = {
        {"/api/button?name=6&down=1", 400},     {"/api/button?name=1", 400},
        {"/api/button?name=1&down=maybe", 400}, {"/api/button?name=power&down=1", 200},
        {"/api/button?name=power&down=0", 200}, {"/api/speed?factor=0", 400},
        {"/api/speed?factor=1000", 400},        {"/api/speed?factor=abc", 400},
        {"/api/speed?factor=nan", 400},         {"/api/speed?factor=2.5", 200},
        {"/api/card", 400},                     {"/api/nothing", 404},
    };
    for (auto [path, status] : cases) EXPECT_EQ(post(path), status) << path;
    EXPECT_EQ(client->Get("/api/screen.png?scale=99")->status, 400);
    ASSERT_TRUE(wait_text("\"target_speed\":2.5"));
}

TEST_F(Api, PowerAndReset) {
    ASSERT_TRUE(wait_text("\"powered\":true"));
    ASSERT_EQ(post("/api/power"), 200);  // toggles: off
    ASSERT_TRUE(wait_text("\"powered\":false"));
    EXPECT_NE(state().find("\"led\":false"), std::string::npos);
    EXPECT_EQ(post("/api/reset"), 409) << "no reset without power";
    ASSERT_EQ(post("/api/power?on=1"), 200);
    ASSERT_TRUE(wait_text("\"powered\":true"));
    // Button 1 held through a reset: the title screen.
    ASSERT_EQ(post("/api/button?name=1&down=1"), 200);
    ASSERT_EQ(post("/api/reset"), 200);
    ASSERT_TRUE(wait_text("Tavik's Quillmate"));
    EXPECT_NE(state().find("\"buttons\":{\"1\":true"), std::string::npos);
}

TEST_F(Api, UploadsAreLimitedAndNamedSafely) {
    std::string hex = app_hex();
    auto both = upload({{"hex", hex, "a.hex", "text/plain"}, {"image", std::string(512, '\0'), "c.img", ""}});
    EXPECT_EQ(both->status, 400);
    EXPECT_EQ(upload({{"image", "", "c.img", ""}})->status, 400);
    EXPECT_EQ(upload({{"hex", std::string(sim::web::kMaxHexFile + 1, '0'), "big.hex", ""}})->status, 413);
    EXPECT_EQ(upload({{"image", std::string(sim::web::kMaxCardImage + 1, '\0'), "big.img", ""}})->status, 413);
    EXPECT_NE(state().find("\"inserted\":false"), std::string::npos) << "a refused upload puts no card in";

    auto r = upload({{"hex", hex, "../../tmp/evil name.hex", ""}, {"hex", hex, "EVILNAME.HEX", ""}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("\"files\":[\"EVILNAME.HEX\",\"EVILNA~1.HEX\"]"), std::string::npos) << r->body;
    EXPECT_FALSE(fs::exists("/tmp/evil name.hex"));
    // The card is sized to its files, and nothing of the upload stays on disk.
    EXPECT_NE(r->body.find("\"card_bytes\":4194304"), std::string::npos) << r->body;
    EXPECT_EQ(fs::directory_iterator(uploads.path()), fs::directory_iterator()) << "uploads stay in memory";
    ASSERT_TRUE(wait_text("\"inserted\":true"));
    EXPECT_NE(state().find("\"files\":[\"EVILNAME.HEX\",\"EVILNA~1.HEX\"]"), std::string::npos);
    ASSERT_EQ(post("/api/card/remove"), 200);
    ASSERT_TRUE(wait_text("\"inserted\":false"));
}

TEST_F(Api, LoadAndProgramAnApplication) {
    ASSERT_EQ(post("/api/button?name=1&down=1"), 200);
    ASSERT_EQ(post("/api/reset"), 200);
    ASSERT_TRUE(wait_text("INSERT CARD"));
    ASSERT_EQ(post("/api/button?name=1&down=0"), 200);
    auto r = upload({{"hex", app_hex(), "demo.hex", "application/octet-stream"}});
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(wait_text("DEMO      "));
    press("4");
    ASSERT_TRUE(wait_text("App code ID OK"));
    press("1");
    ASSERT_TRUE(wait_text("Starting"));
    ASSERT_TRUE(wait_text("\"app_starts\":1"));
    std::vector<uint8_t> entry(32);
    runner->call([&](sim::Handheld& hh) {
        for (size_t i = 0; i < entry.size(); i++) entry[i] = hh.dev.bus().flash[0x9000 + i];
    });
    for (size_t i = 0; i < entry.size(); i++) EXPECT_EQ(entry[i], 0xA0 + i) << i;
}

// --- hostile clients ---

// A raw TCP connection to the server, for requests no HTTP library would send.
class Raw {
public:
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Raw() { close(fd_); }
    bool connected() const { return connected_; }
    bool send_text(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Everything until the server closes (or 10 s pass).
    std::string read_all() {
        std::string out;
        char b[4096];
        for (ssize_t n; (n = recv(fd_, b, sizeof b, 0)) > 0;) out.append(b, size_t(n));
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(Api, OneHostHeaderAndAnOriginOnEveryChange) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"two Host headers", "GET /api/state HTTP/1.1\r\n" + host + "Host: attacker.example\r\n\r\n", " 400 "},
        {"the foreign one first", "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\n" + host + "\r\n", " 400 "},
        {"no Host", "GET /api/state HTTP/1.0\r\n\r\n", " 4"},
        {"a POST without Origin", "POST /api/reset HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", " 403 "},
        {"an empty Origin", "POST /api/reset HTTP/1.1\r\n" + host + "Origin: \r\nContent-Length: 0\r\n\r\n", " 403 "},
        {"two Origins", "POST /api/reset HTTP/1.1\r\n" + host + "Origin: " + origin() + "\r\nOrigin: " + origin() +
                            "\r\nContent-Length: 0\r\n\r\n", " 403 "},
        {"the page's own Origin", "POST /api/reset HTTP/1.1\r\n" + host + "Origin: " + origin() +
                                      "\r\nContent-Length: 0\r\n\r\n", " 200 "},
        {"a GET needs no Origin", "GET /api/state HTTP/1.1\r\n" + host + "\r\n", " 200 "},
    };
    for (const Case& c : cases) {
        Raw raw(port);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send_text(c.request));
        std::string answer = raw.read_all();
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1") + c.status, 0), 0u) << c.what << ":\n" << answer;
    }
}

// Whatever a file is called, the upload is taken or refused with a 4xx and words of its own,
// never a 500 and never a path of the server's.
TEST_F(Api, EveryUploadNameIsTakenOrRefusedPlainly) {
    const char* names[] = {"aux",         "AUX.HEX",     "con.hex",     "nul",        "prn.hex",   "com1.hex",
                           "lpt9.hex",    "clock$.hex",  "com0.hex",    "auxx.hex",   "",          ".",
                           "..",          "...hex",      ".hex",        "a b.hex",    "it's.hex",  "\"q\".hex",
                           "$(reboot).hex", "`id`.hex",  "new\nline.hex", "tab\t.hex", "a;b|c&d.hex", "%00.hex",
                           "\\\\srv\\share\\x.hex", "C:\\x.hex", "\xC3\xA4\xC3\xB6.hex", "x.hex.",
                           "x.HEXHEX",   std::string(300, 'L').c_str()};
    for (const char* name : names) {
        auto r = upload({{"hex", app_hex(), name, ""}});
        ASSERT_TRUE(r) << name;
        EXPECT_TRUE(r->status == 200 || (r->status >= 400 && r->status < 500)) << name << ": " << r->status << " " << r->body;
        for (const char* leak : {"/tmp", "plover-", "scratch", "mcopy", "mkfs"})
            EXPECT_EQ(r->body.find(leak), std::string::npos) << name << ": " << r->body;
        if (r->status != 200) EXPECT_NE(r->body.find("\"error\":"), std::string::npos) << name << ": " << r->body;
    }
    EXPECT_EQ(upload({{"hex", app_hex(), "aux.hex", ""}})->status, 400);
}

// Slow clients (a byte now and then) hold no more than their share: the others are answered at
// once, a client over the limit is told so at once, and a request that takes too long is cut off.
class SlowClients : public Api {
protected:
    void SetUp() override {
        limits.connections = 20;
        limits.request_time = 3000ms;
        Api::SetUp();
    }
};

TEST_F(SlowClients, DoNotStallTheOthers) {
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 16; i++) {
        slow.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send_text("GET /api/state HTTP/1.1\r\nHo"));
    }
    std::this_thread::sleep_for(200ms);  // every slow one holds a worker now
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) ASSERT_EQ(client->Get("/api/state")->status, 200) << "answered beside 16 slow clients";
    auto answered = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(answered, limits.request_time) << "answered before any slow one went";
    // Over the limit: a plain refusal at once, not a wait.
    std::vector<std::unique_ptr<Raw>> more;
    for (int i = 0; i < 6; i++) {
        more.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(more.back()->send_text("GET /api/state HTTP/1.1\r\nHo"));
    }
    std::this_thread::sleep_for(200ms);
    size_t refused = 0;
    for (auto& m : more) refused += m->read_all().find("503 Service Unavailable") != std::string::npos;
    EXPECT_GE(refused, 1u) << "20 connections at most";
    // The slow ones are cut off once their request has taken too long; then all is served again.
    for (auto& s : slow) EXPECT_EQ(s->read_all().find("200 OK"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3 * limits.request_time + 2s) << "slow clients cut off";
    EXPECT_EQ(client->Get("/api/state")->status, 200);
}

}  // namespace
