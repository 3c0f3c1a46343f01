// plover-card: SD card images for the hand-held, and what its bootloader will list on one.
#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "command_line.h"
#include "cardwalk.h"
#include "image.h"
#include "inputs.h"
#include "parts/card_image.h"

namespace {

namespace fs = std::filesystem;

// 32M, 512K, 1G, or a number of bytes.
std::optional<uint64_t> parse_size(std::string s) {
    uint64_t mult = 1;
    if (!s.empty()) {
        char u = char(std::toupper(uint8_t(s.back())));
        if (u == 'K' || u == 'M' || u == 'G') {
            mult = u == 'K' ? 1ull << 10 : u == 'M' ? 1ull << 20 : 1ull << 30;
            s.pop_back();
        }
    }
    auto n = tools::parse_number(s);
    if (!n) return std::nullopt;
    return *n * mult;
}

// A card name: the file's own name, upper case; "CARDNAME=PATH" chooses another.
std::pair<std::string, std::string> split_arg(const std::string& arg) {
    auto eq = arg.find('=');
    if (eq != std::string::npos && eq > 0) return {arg.substr(0, eq), arg.substr(eq + 1)};
    std::string name = fs::path(arg).filename().string();
    return {name, arg};
}

int cmd_make(const std::string& out, const std::vector<std::string>& files, unsigned fat, const std::string& size,
             bool no_partition, const std::string& ptype, const std::string& label, const std::string& date) {
    sim::CardImageSpec spec;
    spec.fat_bits = fat;
    if (!size.empty()) {
        auto n = parse_size(size);
        if (!n || *n < (1u << 20) || *n > (64ull << 30)) {
            std::cerr << "plover-card: --size: give a size from 1M to 64G, e.g. 32M\n";
            return 2;
        }
        spec.size_bytes = *n;
    } else {
        spec.size_bytes = fat == 12 ? (4ull << 20) : fat == 16 ? (32ull << 20) : (64ull << 20);
    }
    if (fat == 32 && size.empty()) spec.sectors_per_cluster = 1;
    if (!no_partition) {
        spec.partition_type = fat == 12 ? 0x01 : fat == 16 ? 0x06 : 0x0C;
        if (!ptype.empty()) {
            auto t = tools::parse_number(ptype);
            if (!t || *t == 0 || *t > 0xFF) {
                std::cerr << "plover-card: --partition-type: give a type from 0x01 to 0xFF, e.g. 0x0C\n";
                return 2;
            }
            spec.partition_type = uint8_t(*t);
        }
        uint8_t t = *spec.partition_type;
        if (!fat_partition_type(t))
            std::cerr << "plover-card: warning: the device reads no partition of type 0x" << std::hex << unsigned(t) << std::dec
                      << " (it takes " << tools::fat_partition_types() << "); use --no-partition or --partition-type\n";
    }
    spec.label = label;
    uint64_t total = 0;
    for (const std::string& arg : files) {
        auto [name, path] = split_arg(arg);
        std::string err;
        auto data = tools::read_file(path, &err);
        if (!data) {
            std::cerr << "plover-card: " << err << "\n";
            return 2;
        }
        total += data->size();
        std::optional<std::string> mtime;
        if (!date.empty()) {
            mtime = date;
        } else {
            std::error_code ec;
            auto t = fs::last_write_time(path, ec);
            if (!ec) {
                auto sys = std::chrono::file_clock::to_sys(t);
                mtime = "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
            }
        }
        spec.entries.push_back(sim::CardEntry::file(name, std::move(*data), mtime));
    }
    if (total + (1u << 20) > spec.size_bytes) {
        std::cerr << "plover-card: the files (" << total << " bytes) do not fit a card of " << spec.size_bytes
                  << " bytes; give a larger --size\n";
        return 2;
    }
    std::string err;
    if (!sim::write_card_image(spec, out, &err)) {
        std::cerr << "plover-card: " << err << "\n";
        return 2;
    }
    return 0;
}

int cmd_ls(const std::string& path) {
    std::string err;
    auto image = sim::CardStore::open(path, &err);
    if (!image) {
        std::cerr << "plover-card: " << err << "\n";
        return 2;
    }
    // An image that is not whole sectors is read as the device's card gives it: its last
    // sector padded with zeros.
    tools::CardWalk walk = tools::walk_card(*image);
    tools::DeviceListing dev = tools::list_on_device(image);
    if (!dev.error.empty()) {
        std::cerr << "plover-card: " << dev.error << "\n";
        return 3;
    }
    std::cout << path << ": " << (walk.volume_found ? walk.volume : "no volume the device reads") << "\n";
    if (!dev.mounted) {
        std::cout << "The device cannot mount this card (" << tools::mount_reason(dev.mount)
                  << "): \"Card mount fail\", four times, then \"I give up!\"\n";
        if (!walk.problem.empty()) std::cout << "  " << walk.problem << "\n";
        return 1;
    }
    if (dev.names.empty()) {
        std::cout << "The device shows: No .HEX files found\n";
    } else {
        size_t n = dev.names.size();
        std::cout << "The device lists " << (n < 10 ? "0" : "") << n << (n == 1 ? " .HEX file" : " .HEX files")
                  << (n > 99 ? " (the count shows unreadable past 99)" : "") << ":\n";
        for (size_t i = 0; i < n; i++) {
            std::cout << "  " << tools::picker_row(dev.names[i], dev.timestamps[i]) << "\n";
            std::string codes = tools::name_codes(dev.names[i]);
            if (!codes.empty()) std::cout << "    (in the name: " << codes << ")\n";
        }
    }
    // The device's list stands: an entry it lists is never explained away.
    std::set<std::string> listed(dev.names.begin(), dev.names.end());
    for (auto& e : walk.entries)
        if (!e.listed && e.path.find('/') == std::string::npos && listed.count(e.path)) {
            e.listed = true;
            e.reason.clear();
        }
    bool header = false;
    for (const auto& e : walk.entries) {
        if (e.listed) continue;
        if (!header) std::cout << "Not listed:\n";
        header = true;
        std::string shown = e.path + (e.longname.empty() ? "" : " (\"" + e.longname + "\")");
        std::cout << "  " << shown << std::string(shown.size() < 24 ? 24 - shown.size() : 1, ' ') << e.reason << "\n";
    }
    for (const auto& e : walk.entries)
        if (e.listed && !e.longname.empty())
            std::cout << "Note: \"" << e.longname << "\" is listed under its 8.3 alias "
                      << e.path.substr(0, e.path.find('.')) << "\n";
    // The walk and the device should agree on what is listed.
    size_t walked = 0;
    for (const auto& e : walk.entries) walked += e.listed;
    if (walked != dev.names.size())
        std::cerr << "plover-card: note: the directory walk counts " << walked << " listed files, the device "
                  << dev.names.size() << "; the device's list stands\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"plover-card: SD card images for the plover hand-held"};
    app.require_subcommand(1);

    std::string out, size, label, date, ptype;
    std::vector<std::string> files;
    unsigned fat = 16;
    bool no_partition = false;
    auto* make = app.add_subcommand("make", "build a FAT card image holding the files");
    make->add_option("IMAGE", out, "the image file to write")->required();
    make->add_option("FILE", files, "files to copy to the root directory (CARDNAME=PATH to rename)");
    make->add_option("--fat", fat, "12, 16 or 32")->check(CLI::IsMember({12u, 16u, 32u}));
    make->add_option("--size", size, "size of the whole image, e.g. 32M (default 32M for FAT16, 64M for FAT32)");
    make->add_flag("--no-partition", no_partition, "the volume from sector 0, without a partition table");
    make->add_option("--partition-type", ptype, "type of the partition (default 0x06 for FAT16, 0x0C for FAT32, 0x01 for FAT12)");
    make->add_option("--label", label, "volume label");
    make->add_option("--date", date, "date and time of every file, e.g. \"2024-05-01 12:30\" (default: the file's own)");

    std::string image;
    auto* ls = app.add_subcommand("ls", "print what the device will list on the card, and what it will not");
    ls->add_option("IMAGE", image, "the card image")->required();

    plover::add_version(app, "plover-card");
    if (int status = plover::parse_command_line(app, argc, argv); status >= 0) return status;
    if (*make) return cmd_make(out, files, fat, size, no_partition, ptype, label, date);
    if (*ls) return cmd_ls(image);
    return 2;
}
