// Scratch directories that go with the process that made them: removed with everything in them
// when their owner is destroyed, when the process exits, and when SIGINT, SIGTERM or SIGHUP ends
// it (the signal then ends the process as it would have). A program that handles one of those
// signals itself keeps its handler, and must let its owners be destroyed.
#pragma once
#include <string>

namespace sim {

class ScratchDir {
public:
    // Makes "<TMPDIR or /tmp>/<prefix>-XXXXXX"; path() is empty when that fails.
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int slot_ = -1;
};

}  // namespace sim
