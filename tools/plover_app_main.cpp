// plover-app: makes a new application project from the installed kit's template.
//
//   plover-app new NAME DIR
//
// DIR gets CMakeLists.txt and NAME.c, with NAME in its file names and NAME.HEX (in capitals)
// as its output, built against the kit this command belongs to (the prefix above its bin/).
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command_line.h"

namespace fs = std::filesystem;

namespace {

// The kit this command was installed with: <prefix>/bin/plover-app.
fs::path kit_prefix() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path().parent_path();
}

// A name that is a C identifier and a short file name: 1 to 8 letters, digits or _, a letter first.
bool good_name(const std::string& n) {
    if (n.empty() || n.size() > 8 || !std::isalpha(uint8_t(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(uint8_t(c)) && c != '_') return false;
    return true;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

int cmd_new(const std::string& name, const fs::path& dir) {
    if (!good_name(name)) {
        std::cerr << "plover-app: " << name
                  << ": a name is 1 to 8 letters, digits or _, starting with a letter (it names NAME.HEX on the card)\n";
        return 2;
    }
    fs::path kit = kit_prefix();
    fs::path tmpl = kit / "share/plover/template";
    if (!fs::is_regular_file(tmpl / "CMakeLists.txt") || !fs::is_regular_file(kit / "lib/cmake/PloverApp/PloverAppConfig.cmake")) {
        std::cerr << "plover-app: no kit at " << kit.string()
                  << " (plover-app runs from an installed kit: cmake --install build --prefix DIR)\n";
        return 2;
    }
    std::error_code ec;
    if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
        std::cerr << "plover-app: " << dir.string() << " exists and is not an empty folder\n";
        return 2;
    }
    fs::create_directories(dir, ec);
    if (ec) {
        std::cerr << "plover-app: " << dir.string() << ": " << ec.message() << "\n";
        return 2;
    }
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    struct File {
        const char* from;
        std::string to;
    } files[] = {{"CMakeLists.txt", "CMakeLists.txt"}, {"main.c", name + ".c"}};
    for (const File& f : files) {
        std::ifstream in(tmpl / f.from, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string out = replace_all(replace_all(replace_all(text.str(), "@KIT@", kit.string()), "@NAME@", upper), "@name@", name);
        std::ofstream o(dir / f.to, std::ios::binary);
        o << out;
        if (!in || !o) {
            std::cerr << "plover-app: cannot write " << (dir / f.to).string() << "\n";
            return 2;
        }
    }
    std::cout << "Made " << (dir / (name + ".c")).string() << " and its CMakeLists.txt. Build it with\n"
              << "  cmake -S " << dir.string() << " -B " << (dir / "build").string() << " && cmake --build "
              << (dir / "build").string() << "\n"
              << "for " << (dir / "build" / (upper + ".HEX")).string() << ".\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"plover-app: application projects for the plover hand-held"};
    app.require_subcommand(1);
    std::string name, dir;
    auto* create = app.add_subcommand("new", "make a new application project from the kit's template");
    create->add_option("NAME", name, "the application's name: 1 to 8 letters, digits or _ (its file is NAME.HEX)")->required();
    create->add_option("DIR", dir, "the folder to make it in (new or empty)")->required();
    plover::add_version(app, "plover-app");
    if (int status = plover::parse_command_line(app, argc, argv); status >= 0) return status;
    if (*create) return cmd_new(name, dir);
    return 2;
}
