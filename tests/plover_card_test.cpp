// plover-card: images it makes are read by the bootloader's own file system; ls gives the
// device's list and order and says why the other entries are not listed; bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "cardwalk.h"
#include "image.h"
#include "parts/card_image.h"
#include "support/fatvolume.h"
#include "support/tempdir.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kCard = std::string(PLOVER_BUILD_DIR) + "/bin/plover-card";

using Cmd = ProcessRun;
// plover-card with these arguments; `options` are words of a table, split at spaces.
Cmd run(const std::string& options, std::vector<std::string> args = {}, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::vector<std::string> argv = {kCard};
    std::istringstream words(options);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = timeout;
    return run_process(argv, o);
}

std::vector<uint8_t> image_of(const sim::CardImageSpec& spec) {
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    EXPECT_FALSE(img.empty()) << err;
    return img;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Every layout make offers is mounted and listed by the device.
TEST(PloverCard, MadeImagesAreListedByTheDevice) {
    TempDir t;
    t.write("APP.HEX", ":00000001FF\n");
    struct Case {
        const char* options;
        const char* volume;
    } cases[] = {
        {"", "FAT16 volume in partition 1 (type 0x06)"},
        {"--no-partition", "FAT16 volume from sector 0"},
        {"--fat 32", "FAT32 volume in partition 1 (type 0x0C)"},
        {"--fat 32 --no-partition", "FAT32 volume from sector 0"},
        {"--fat 12 --no-partition", "FAT12 volume from sector 0"},
        {"--fat 12", "FAT12 volume in partition 1 (type 0x01)"},
        {"--fat 16 --size 64M --partition-type 0x0E", "FAT16 volume in partition 1 (type 0x0E)"},
        {"--fat 32 --size 32G", "FAT32 volume in partition 1 (type 0x0C)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string img = t / "card.img";
        Cmd m = run(std::string("make ") + c.options, {"--date", "2024-03-05 07:08", img, t / "APP.HEX"});
        ASSERT_EQ(m.status, 0) << m.out;
        EXPECT_EQ(m.out.find("warning"), std::string::npos) << m.out;
        struct stat st {};
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "written sparse: only the sectors that hold something";
        Cmd l = run("ls", {img});
        EXPECT_EQ(l.status, 0) << l.out;
        EXPECT_NE(l.out.find(c.volume), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("The device lists 01 .HEX file:\n  APP       05 Mar 07:08\n"), std::string::npos) << l.out;
    }
}

// The device's order is the directory's, and everything else is explained.
TEST(PloverCard, ListShowsOrderAndReasons) {
    sim::CardImageSpec spec;
    spec.size_bytes = 40ull << 20;
    spec.partition_type = 0x0C;
    spec.fat_bits = 32;
    spec.sectors_per_cluster = 1;
    spec.label = "PLOVER";
    spec.entries = {
        sim::CardEntry::file("ZED.HEX", bytes("z"), std::string("2023-12-31 23:59:00")),
        sim::CardEntry::file("README.TXT", bytes("r")),
        sim::CardEntry::file("ALPHA.HEX", bytes("a"), std::string("1980-01-01 00:00:00")),
        sim::CardEntry::directory("SUB"),
        sim::CardEntry::file("SUB/INNER.HEX", bytes("i")),
        sim::CardEntry::file("My Long Program.hex", bytes("l")),
        sim::CardEntry::file("HIDDEN.HEX", bytes("h"), std::nullopt, "h"),
        sim::CardEntry::file("GONE.HEX", bytes("g")),
        sim::CardEntry::remove("GONE.HEX"),
        sim::CardEntry::file("NOEXT", bytes("n")),
    };
    auto img = image_of(spec);
    tools::DeviceListing dev = tools::list_on_device(img);
    ASSERT_TRUE(dev.mounted) << dev.error;
    std::vector<std::string> want = {"ZED.HEX", "ALPHA.HEX", "MYLONG~1.HEX", "HIDDEN.HEX"};
    EXPECT_EQ(dev.names, want);

    tools::CardWalk w = tools::walk_card(img);
    ASSERT_TRUE(w.volume_found) << w.problem;
    std::map<std::string, std::string> reason;
    std::vector<std::string> listed;
    for (auto& e : w.entries) {
        reason[e.path] = e.reason;
        if (e.listed) listed.push_back(e.path);
    }
    EXPECT_EQ(listed, want);
    EXPECT_EQ(reason["README.TXT"], "not a .HEX file");
    EXPECT_EQ(reason["NOEXT"], "not a .HEX file");
    EXPECT_EQ(reason["PLOVER"], "the volume label");
    EXPECT_EQ(reason["SUB"], "a directory");
    EXPECT_EQ(reason["SUB/INNER.HEX"], "in a directory: only the root directory is listed");
    EXPECT_EQ(reason.count("GONE.HEX"), 0u);

    TempDir t;
    std::string path = t / "card.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    Cmd l = run("ls", {path});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_NE(l.out.find("  ZED       31 Dec 23:59\n  ALPHA     01 Jan 00:00\n  MYLONG~1"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\"My Long Program.hex\" is listed under its 8.3 alias MYLONG~1"), std::string::npos) << l.out;
}

TEST(PloverCard, PickerRowColumns) {
    struct Case {
        const char* name;
        uint32_t ts;
        const char* row;
    } cases[] = {
        {"DEMO.HEX", (44u << 25 | 5u << 21 | 1u << 16) << 0 | (12u << 11 | 30u << 5), "DEMO      01 May 12:30"},
        {"EIGHTCHR.HEX", 0, "EIGHTCHR  00 ??? 00:00"},
        {"M13.HEX", 13u << 21 | 31u << 16 | 23u << 11 | 59u << 5, "M13       31 ??? 23:59"},
        {"M12.HEX", 12u << 21 | 9u << 16, "M12       09 Dec 00:00"},
    };
    for (auto& c : cases) EXPECT_EQ(tools::picker_row(c.name, c.ts), c.row);
}

TEST(PloverCard, CardsTheDeviceCannotRead) {
    TempDir t;
    t.write("APP.HEX", ":00000001FF\n");
    Cmd m = run("make --partition-type 0x83", {t / "linux.img", t / "APP.HEX"});
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_NE(m.out.find("warning"), std::string::npos) << m.out;
    Cmd l = run("ls", {t / "linux.img"});
    EXPECT_EQ(l.status, 1) << l.out;
    EXPECT_NE(l.out.find("type 0x83"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("(the first partition is not of a FAT type): \"Card mount fail\""), std::string::npos) << l.out;

    t.write("zeros.img", std::string(1 << 20, '\0'));
    Cmd z = run("ls", {t / "zeros.img"});
    EXPECT_EQ(z.status, 1) << z.out;
    EXPECT_NE(z.out.find("neither a FAT boot sector nor a partition table"), std::string::npos) << z.out;

    // A card with no .HEX file: the device's own words.
    t.write("NOTES.TXT", "x");
    ASSERT_EQ(run("make", {t / "txt.img", t / "NOTES.TXT"}).status, 0);
    Cmd n = run("ls", {t / "txt.img"});
    EXPECT_EQ(n.status, 0) << n.out;
    EXPECT_NE(n.out.find("No .HEX files found"), std::string::npos) << n.out;
}

TEST(PloverCard, BadInputGivesAMessageAndNonZeroExit) {
    TempDir t;
    t.write("empty.img", "");
    t.write("odd.img", std::string(1000, 'x'));
    fs::create_directory(t.path / "dir");
    struct Case {
        std::string options;
        std::vector<std::string> files;
        const char* message;
    } cases[] = {
        {"ls", {t / "missing.img"}, "No such file"},
        {"ls", {t / "empty.img"}, "empty"},
        {"ls", {t / "dir"}, "directory"},
        {"make", {t / "x.img", t / "missing.hex"}, "No such file"},
        {"make", {t / "x.img", t / "dir"}, "directory"},
        {"make --size 3X", {t / "x.img"}, "--size"},
        {"make --fat 13", {t / "x.img"}, "fat"},
        {"make", {t / "dir", t / "empty.img"}, "cannot write"},
        {"make --size 1M", {t / "x.img", t / "odd.img"}, ""},
        {"", {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.options + (c.files.empty() ? "" : " " + c.files[0]));
        Cmd r = run(c.options, c.files);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_LT(r.status, 128) << "crashed: " << r.out;
        if (*c.message) EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// An image is written beside its place and takes it only once whole: a make that fails leaves
// the old image as it was, and nothing else behind.
TEST(PloverCard, AFailedMakeLeavesTheOldImage) {
    TempDir t;
    t.write("APP.HEX", ":00000001FF\n");
    std::string img = t / "card.img";
    ASSERT_EQ(run("make", {img, t / "APP.HEX"}).status, 0);
    std::ifstream f(img, std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(f)), {});
    Cmd bad = run("make --fat 12 --size 1G", {img, t / "APP.HEX"});  // too large for FAT12
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.out.find("mkfs.fat"), std::string::npos) << bad.out;
    std::ifstream g(img, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), {}), before);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(t.path)) files += !e.is_directory();
    EXPECT_EQ(files, 2u) << "APP.HEX and card.img, no partial image";
}

namespace {

// A FAT16 card from mkfs.fat and mcopy, whose root entries the test then patches.
fatvolume::Volume card_with_names() {
    sim::CardImageSpec spec;
    spec.size_bytes = 8ull << 20;
    spec.sectors_per_cluster = 1;
    spec.entries = {sim::CardEntry::file("FIRST.HEX", bytes("1")), sim::CardEntry::file("CODES.HEX", bytes("2")),
                    sim::CardEntry::file("KANJI.HEX", bytes("3")), sim::CardEntry::file("LOWER.HEX", bytes("4")),
                    sim::CardEntry::directory("SUB")};
    return fatvolume::Volume(image_of(spec));
}

void rename(fatvolume::Volume& v, const char* from11, const char* to11) {
    uint64_t e = v.find_entry(from11);
    if (e) std::memcpy(&v.image[e], to11, 11);
}

std::string write_image(TempDir& t, const std::string& name, const std::vector<uint8_t>& img) {
    std::string path = t / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    return path;
}

}  // namespace

// Names the console takes partly for codes, a name starting with 0x05 and one stored in lower
// case are listed as the device lists them and drawn as its picker draws them; none of them is
// also called "not a .HEX file".
TEST(PloverCard, ListsAndDrawsNamesAsTheDeviceDoes) {
    fatvolume::Volume v = card_with_names();
    rename(v, "CODES   HEX", "AB\x85" "CD   HEX");
    rename(v, "KANJI   HEX", "\x05" "BC     HEX");
    rename(v, "LOWER   HEX", "low     hex");
    std::vector<uint8_t> img = v.image;
    tools::DeviceListing dev = tools::list_on_device(img);
    ASSERT_TRUE(dev.mounted);
    EXPECT_EQ(dev.names, (std::vector<std::string>{"FIRST.HEX", "AB\x85" "CD.HEX", "\xE5" "BC.HEX", "LOW.HEX"}));
    TempDir t;
    // Cut short of a whole sector at the end: the device reads it padded.
    img.resize(img.size() - 100);
    Cmd l = run("ls", {write_image(t, "card.img", img)});
    ASSERT_EQ(l.status, 0) << l.out;
    for (const char* row : {"  FIRST     ", "  AB   CD   ", "  BC        ", "  LOW       "})
        EXPECT_NE(l.out.find(row), std::string::npos) << row << "\n" << l.out;
    EXPECT_NE(l.out.find("0x85 moves the cursor to x 30"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("0xE5 is not drawn"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("not a .HEX file"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("note:"), std::string::npos) << l.out;
}

// Directories that hold themselves, and a FAT32 root chain in a circle: the walk ends at once.
TEST(PloverCard, SelfReferencingDirectoriesAndACircularRootEnd) {
    fatvolume::Volume loops = card_with_names();
    // Every entry of SUB's cluster a directory that is SUB again.
    uint64_t sub = loops.find_entry("SUB        ");
    uint64_t dir = loops.cluster_offset(loops.first_cluster("SUB        "));
    for (uint64_t e = dir; e < dir + loops.cluster_bytes(); e += 32)
        std::memcpy(&loops.image[e], &loops.image[sub], 32);
    TempDir t;
    Cmd l = run("ls", {write_image(t, "loops.img", loops.image)}, std::chrono::seconds(20));
    EXPECT_EQ(l.status, 0) << l.out.substr(0, 2000);
    EXPECT_LT(l.out.size(), 20000u);

    fatvolume::Volume circle(32, 40ull << 20, 1);
    circle.set_fat(circle.root_cluster(), circle.root_cluster());
    Cmd c = run("ls", {write_image(t, "circle.img", circle.image)}, std::chrono::seconds(20));
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_NE(c.out.find("the root directory's cluster chain runs in a circle"), std::string::npos) << c.out;
}
