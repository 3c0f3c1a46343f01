// A FAT volume formatted by mkfs.fat, whose root directory and FAT a test then writes
// directly: layouts the ordinary tools take too long to make (tens of thousands of entries,
// files of a hundred thousand clusters, chains scattered over the FAT). The boot sector is
// mkfs.fat's own; every FAT copy is written.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fatvolume {

class Volume {
public:
    // mkfs.fat's volume from sector 0 of an image of `size_bytes`; `root_entries` for FAT12/16
    // (0: mkfs.fat's choice). Fails the test (and gives an empty image) if the tools refuse.
    Volume(unsigned fat_bits, uint64_t size_bytes, unsigned sectors_per_cluster, unsigned root_entries = 0);
    // A volume from sector 0 of an image made otherwise (by mkfs.fat and mcopy).
    explicit Volume(std::vector<uint8_t> image);

    std::vector<uint8_t> image;
    unsigned bits() const { return bits_; }
    uint32_t clusters() const { return clusters_; }  // data clusters 2 .. clusters + 1
    uint32_t cluster_bytes() const { return spc_ * 512; }
    uint32_t root_cluster() const { return root_cluster_; }

    uint32_t fat(uint32_t c) const;
    void set_fat(uint32_t c, uint32_t value);
    uint32_t end_mark() const;
    // Links `chain` in order and ends it.
    void link(const std::vector<uint32_t>& chain);
    // Writes `data` over the clusters of `chain`, in order (zeros after it in the last one).
    void write(const std::vector<uint32_t>& chain, const std::vector<uint8_t>& data);
    // The FAT32 root directory on `chain` (its first cluster the boot sector's root cluster).
    void set_root_chain(const std::vector<uint32_t>& chain);

    // Byte offset of root entry i (through the FAT32 root's chain); 0 when there is none.
    uint64_t root_entry(uint32_t i) const;
    // Byte offset of the root entry named `name11`, its first cluster; fails the test (and gives
    // 0) when there is none.
    uint64_t find_entry(const char* name11) const;
    uint32_t first_cluster(const char* name11) const;
    uint64_t cluster_offset(uint32_t c) const { return (uint64_t(data_start_) + uint64_t(c - 2) * spc_) * 512; }
    // Root entry i: an 11-character name ("NAME    EXT"), attributes, first cluster, size, and
    // the FAT date and time 2024-05-01 12:30.
    void set_entry(uint32_t i, const char* name11, uint8_t attr, uint32_t first, uint32_t size);
    // A file in root entry i on `chain` (none for an empty file) holding `data` and then zeros
    // up to `size` (0: the size of the data).
    void add_file(uint32_t i, const char* name11, const std::vector<uint32_t>& chain, const std::vector<uint8_t>& data,
                  uint32_t size = 0);

private:
    unsigned bits_ = 0;
    uint32_t spc_ = 0, fat_start_ = 0, fat_sectors_ = 0, nfats_ = 0, root_start_ = 0, root_entries_ = 0;
    uint32_t data_start_ = 0, clusters_ = 0, root_cluster_ = 0;
    void read_boot_sector();
};

// `n` clusters from `first` in a row.
std::vector<uint32_t> run(uint32_t first, uint32_t n);
// `n` clusters of the `n` from `first`, in an order that puts no two neighbours of the chain in
// the same FAT sector (a stride of 1031 through them, n a power of two).
std::vector<uint32_t> scattered(uint32_t first, uint32_t n);

}  // namespace fatvolume
