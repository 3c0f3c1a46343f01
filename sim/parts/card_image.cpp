#include "card_image.h"

#include "core/scratch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace sim {
namespace {

// Runs a tool with the environment it needs (times in UTC, no mtools geometry checks), its
// standard output into `out` if given; false with the tool's complaint in *error.
bool run(const std::vector<std::string>& argv, std::string* error, std::string* out = nullptr,
         const std::string& scratch = "/tmp") {
    std::vector<std::string> env_store = {"TZ=UTC0", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C"};
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
        if (!std::strncmp(*e, "TZ=", 3) || !std::strncmp(*e, "MTOOLS", 6) || !std::strncmp(*e, "LC_ALL=", 7)) continue;
        envp.push_back(*e);
    }
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::string errpath = scratch + "/stderr", outpath = scratch + "/stdout";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out ? outpath.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The tools run in the scratch directory and are given only our own plain names in it:
    // mtools hands a local name with shell characters to /bin/sh to expand, so no path of the
    // user's (or of TMPDIR) ever reaches them.
    posix_spawn_file_actions_addchdir_np(&fa, scratch.c_str());
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (error) *error = argv[0] + ": cannot run (" + std::strerror(rc) + "); is it installed?";
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (out) *out = slurp(outpath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) {
            *error = argv[0] + " failed:";
            for (size_t i = 1; i < argv.size(); i++) *error += " " + argv[i];
            *error += ": " + slurp(errpath);
        }
        return false;
    }
    return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

bool fill(const std::string& vol, const CardImageSpec& spec, const std::string& dir, std::string* error) {
    int n = 0;
    for (const CardEntry& e : spec.entries) {
        std::string target = "::" + e.name;
        switch (e.kind) {
            case CardEntry::Directory:
                if (!run({"mmd", "-i", vol, target}, error, nullptr, dir)) return false;
                break;
            case CardEntry::Remove:
                if (!run({"mdel", "-i", vol, target}, error, nullptr, dir)) return false;
                break;
            case CardEntry::File: {
                std::string src = "file" + std::to_string(n++);  // in `dir`, where the tools run
                if (!write_file(dir + "/" + src, e.data)) {
                    if (error) *error = "cannot write " + dir + "/" + src;
                    return false;
                }
                std::vector<std::string> copy = {"mcopy", "-i", vol, "-D", "o"};
                if (e.mtime) {
                    if (!run({"touch", "-d", *e.mtime, src}, error, nullptr, dir)) return false;
                    copy.push_back("-m");
                }
                copy.push_back(src);
                copy.push_back(target);
                if (!run(copy, error, nullptr, dir)) return false;
                if (!e.attrs.empty()) {
                    std::vector<std::string> attrib = {"mattrib", "-i", vol};
                    for (char a : e.attrs) attrib.push_back(std::string("+") + a);
                    attrib.push_back(target);
                    if (!run(attrib, error, nullptr, dir)) return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace

void fit_to_files(CardImageSpec& spec) {
    constexpr uint64_t kMiB = 1u << 20;
    uint64_t total = 0;
    for (const CardEntry& e : spec.entries) total += e.data.size();
    uint64_t need = (total + total / 4 + 2 * kMiB + kMiB - 1) / kMiB * kMiB;
    if (need > spec.size_bytes) spec.size_bytes = need;
    if (spec.size_bytes > (1ull << 30)) spec.fat_bits = 32;
}

bool write_card_image(const CardImageSpec& spec, const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (spec.fat_bits != 12 && spec.fat_bits != 16 && spec.fat_bits != 32) return fail("FAT width must be 12, 16 or 32");
    uint64_t start = spec.partition_type ? spec.partition_start : 0;
    if (spec.size_bytes % 512 != 0 || spec.size_bytes / 512 <= start + 16 || (spec.partition_type && start == 0))
        return fail("image size must be a multiple of 512 and leave room for the volume");
    uint64_t volsectors = spec.size_bytes / 512 - start;
    ScratchDir dir("plover-card");
    if (dir.path().empty()) return fail("cannot make a scratch directory");

    // The image grows beside its final place and takes it once whole. It starts as one hole
    // of the full size: the tools write only the sectors that hold something.
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(path, ec);
    std::string part = target.string() + ".partial-XXXXXX";
    int fd = mkstemp(part.data());
    if (fd < 0) return fail("cannot write " + path + " (" + std::strerror(errno) + ")");
    struct Partial {
        std::string path;
        bool keep = false;
        ~Partial() {
            if (!keep) unlink(path.c_str());
        }
    } partial{part};
    mode_t mask = umask(0);  // a new file as an ordinary one would be made: 0666 less the umask
    umask(mask);
    bool sized = fchmod(fd, 0666 & ~mask) == 0 && ftruncate(fd, off_t(spec.size_bytes)) == 0;
    if (sized && spec.partition_type) {
        uint8_t mbr[512] = {};
        uint8_t* pte = mbr + 446;
        pte[0] = 0x00;                                // not active
        pte[1] = 0xFE, pte[2] = 0xFF, pte[3] = 0xFF;  // CHS beyond reach: LBA only
        pte[4] = *spec.partition_type;
        pte[5] = 0xFE, pte[6] = 0xFF, pte[7] = 0xFF;
        put32(pte + 8, uint32_t(start));
        put32(pte + 12, uint32_t(volsectors));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        sized = pwrite(fd, mbr, sizeof mbr, 0) == ssize_t(sizeof mbr);
    }
    if (close(fd) != 0 || !sized) return fail("cannot write " + path + " (" + std::strerror(errno) + ")");

    // The tools see the image under a plain name of ours, whatever the user's path holds.
    std::string vol = dir.path() + "/card.img";
    if (symlink(part.c_str(), vol.c_str()) != 0) return fail("cannot link the image into the scratch directory");
    vol = "card.img";  // as the tools, running in the scratch directory, name it
    std::vector<std::string> mkfs = {"mkfs.fat", "-F", std::to_string(spec.fat_bits), "-S", "512", "-i", "504C4F56",
                                     "-h", std::to_string(start), "--offset=" + std::to_string(start)};
    if (spec.sectors_per_cluster) {
        mkfs.push_back("-s");
        mkfs.push_back(std::to_string(spec.sectors_per_cluster));
    }
    if (spec.root_entries) {
        mkfs.push_back("-r");
        mkfs.push_back(std::to_string(spec.root_entries));
    }
    if (!spec.label.empty()) {
        mkfs.push_back("-n");
        mkfs.push_back(spec.label);
    }
    mkfs.push_back(vol);
    std::string volume = start ? vol + "@@" + std::to_string(start * 512) : vol;
    if (!run(mkfs, error, nullptr, dir.path()) || !fill(volume, spec, dir.path(), error)) return false;
    if (rename(part.c_str(), target.c_str()) != 0) return fail("cannot write " + path + " (" + std::strerror(errno) + ")");
    partial.keep = true;
    return true;
}

std::vector<uint8_t> make_card_image(const CardImageSpec& spec, std::string* error) {
    ScratchDir dir("plover-card");
    if (dir.path().empty()) {
        if (error) *error = "cannot make a scratch directory";
        return {};
    }
    std::string path = dir.path() + "/image";
    if (!write_card_image(spec, path, error)) return {};
    std::vector<uint8_t> image = read_file(path);
    if (image.size() != spec.size_bytes) {
        if (error) *error = "the image has an unexpected size";
        return {};
    }
    return image;
}

std::optional<std::vector<uint8_t>> card_image_file(const std::vector<uint8_t>& image, const std::string& name,
                                                    uint64_t offset, std::string* error) {
    ScratchDir dir("plover-card");
    if (dir.path().empty()) {
        if (error) *error = "cannot make a scratch directory";
        return std::nullopt;
    }
    std::string img = dir.path() + "/card.img";
    if (!write_file(img, image)) {
        if (error) *error = "cannot write " + img;
        return std::nullopt;
    }
    std::string out;
    std::string spec = offset ? "card.img@@" + std::to_string(offset) : "card.img";  // in the scratch directory
    if (!run({"mtype", "-i", spec, "::" + name}, error, &out, dir.path())) return std::nullopt;
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace sim
