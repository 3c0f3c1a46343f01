#include "card_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

const char* card_kind_name(CardKind kind) { return kind == CardKind::Sdsc ? "sdsc" : "sdhc"; }

std::optional<CardKind> parse_card_kind(const std::string& name) {
    if (name == "sdsc") return CardKind::Sdsc;
    if (name == "sdhc") return CardKind::Sdhc;
    return std::nullopt;
}

CardKind card_kind_by_size(uint64_t sectors) {
    return sectors * CardStore::kSectorBytes <= kStandardCapacityMaxBytes ? CardKind::Sdsc : CardKind::Sdhc;
}

std::string card_kind_refusal(CardKind kind, uint64_t sectors) {
    if (kind == CardKind::Sdsc && sectors * CardStore::kSectorBytes > kStandardCapacityMaxBytes)
        return "a standard-capacity (sdsc) card holds at most 2 GB; this image holds " +
               std::to_string(sectors * CardStore::kSectorBytes) + " bytes (use sdhc)";
    return "";
}

CardStore::CardStore(std::vector<uint8_t> image) : memory_(std::move(image)) {
    memory_.resize((memory_.size() + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0);
    base_ = memory_.data();
    sectors_ = memory_.size() / kSectorBytes;
}

std::shared_ptr<CardStore> CardStore::open(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "card image " + path + ": " + why;
        return nullptr;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot open it (") + std::strerror(errno) + ")");
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return fail(folder ? "a directory, not a file" : "not a regular file");
    }
    uint64_t size = uint64_t(st.st_size);
    if (size == 0) {
        ::close(fd);
        return fail("the file is empty");
    }
    if (size < kSectorBytes) {
        ::close(fd);
        return fail("too small: " + std::to_string(size) + " bytes, less than one 512-byte sector");
    }
    if ((size + kSectorBytes - 1) / kSectorBytes > kMaxSectors) {
        ::close(fd);
        return fail("too large: a card holds at most 2 TiB (32-bit block numbers)");
    }
    // The mapping ends on a page boundary, so that the padding of a last partial sector reads as
    // zeros; pages come in from the file when first touched.
    void* m = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    int mmap_errno = errno;
    ::close(fd);
    if (m == MAP_FAILED) return fail(std::string("cannot map it (") + std::strerror(mmap_errno) + ")");
    std::shared_ptr<CardStore> store(new CardStore());
    store->mapping_ = m;
    store->mapped_bytes_ = size_t(size);
    store->base_ = static_cast<const uint8_t*>(m);
    store->sectors_ = (size + kSectorBytes - 1) / kSectorBytes;
    return store;
}

CardStore::~CardStore() {
    if (mapping_) munmap(mapping_, mapped_bytes_);
}

const uint8_t* CardStore::sector(uint64_t n) const {
    if (!overlay_.empty()) {
        auto it = overlay_.find(n);
        if (it != overlay_.end()) return it->second.data();
    }
    return base_ + n * kSectorBytes;
}

void CardStore::write(uint64_t n, const uint8_t* data) {
    if (!mapping_) {
        std::memcpy(memory_.data() + n * kSectorBytes, data, kSectorBytes);
        return;
    }
    std::memcpy(overlay_[n].data(), data, kSectorBytes);
}

}  // namespace sim
