#include "png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

void set_error(std::string* error, std::string msg) {
    if (error) *error = std::move(msg);
}

// libpng reports errors through a longjmp; the message is kept for the caller.
struct PngErr {
    char msg[200] = "";
};

void on_png_error(png_structp png, png_const_charp msg) {
    auto* e = static_cast<PngErr*>(png_get_error_ptr(png));
    std::snprintf(e->msg, sizeof e->msg, "%s", msg);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// A picture of 256 colours at most, as a palette and a palette index a pixel: a third of the
// bytes to compress. False when it has more colours.
bool index_colours(const std::vector<uint8_t>& rgb, std::vector<png_color>& palette, std::vector<uint8_t>& index) {
    constexpr size_t kSlots = 1024;  // open addressing, far from full at 256 colours
    std::vector<uint32_t> key(kSlots, 0);  // the colour + 1 (0: free)
    std::vector<uint8_t> value(kSlots);
    size_t n = rgb.size() / 3;
    index.resize(n);
    const uint8_t* in = rgb.data();  // raw pointers: byte stores may alias the vectors' own fields
    uint8_t* out = index.data();
    uint32_t last = 0;  // the colour + 1 of the pixel before, and its index
    uint8_t last_index = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t* p = in + i * 3;
        uint32_t k;  // the three bytes, little-endian, in one load where a fourth byte follows
        if (i + 1 < n) {
            std::memcpy(&k, p, 4);
            k &= 0xFFFFFF;
        } else {
            k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        }
        k++;
        if (k != last) {
            size_t slot = (k * 2654435761u) >> 22;
            while (key[slot] != k && key[slot] != 0) slot = (slot + 1) % kSlots;
            if (key[slot] == 0) {
                if (palette.size() == 256) return false;
                key[slot] = k;
                value[slot] = uint8_t(palette.size());
                palette.push_back({p[0], p[1], p[2]});
            }
            last = k;
            last_index = value[slot];
        }
        out[i] = last_index;
    }
    return true;
}

// Writes the rows with libpng (a palette picture when `palette` is not empty). Plain C data
// only between setjmp and the end.
bool write_rows(FILE* f, int width, int height, const std::vector<png_bytep>& rows, const std::vector<png_color>& palette,
                PngErr* err, int level) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(err->msg, sizeof err->msg, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (!err->msg[0]) std::snprintf(err->msg, sizeof err->msg, "out of memory");
        return false;
    }
    png_init_io(png, f);
    if (level >= 0) {
        png_set_compression_level(png, level);
        png_set_filter(png, 0, PNG_FILTER_NONE);
    }
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 palette.empty() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png_rgb(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   std::string* error, PngCompression compression) {
    if (width <= 0 || height <= 0 || width > 1 << 16 || height > 1 << 16) {
        set_error(error, "bad image size " + std::to_string(width) + "x" + std::to_string(height));
        return false;
    }
    if (rgb.size() != size_t(width) * size_t(height) * 3) {
        set_error(error, "pixel data does not match the image size");
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        set_error(error, path + ": " + std::strerror(errno));
        return false;
    }
    // Screens have a few colours: written with a palette where they fit in one.
    std::vector<png_color> palette;
    std::vector<uint8_t> index;
    bool indexed = index_colours(rgb, palette, index);
    if (!indexed) palette.clear();
    const uint8_t* pixels = indexed ? index.data() : rgb.data();
    size_t row_bytes = size_t(width) * (indexed ? 1 : 3);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; y++) rows[size_t(y)] = const_cast<png_bytep>(pixels + size_t(y) * row_bytes);
    PngErr err;
    bool ok = write_rows(f, width, height, rows, palette, &err, compression == PngCompression::Fast ? 1 : -1);
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        std::snprintf(err.msg, sizeof err.msg, "%s", std::strerror(errno));
    }
    if (!ok) {
        std::remove(path.c_str());
        set_error(error, path + ": " + err.msg);
    }
    return ok;
}

bool read_png_rgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb, std::string* error) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        set_error(error, path + ": " + img.message);
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    if (img.width == 0 || img.height == 0 || img.width > 1 << 14 || img.height > 1 << 14) {
        png_image_free(&img);
        set_error(error, path + ": the picture is too large");
        return false;
    }
    rgb->assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) {
        set_error(error, path + ": " + img.message);
        png_image_free(&img);
        return false;
    }
    *width = int(img.width);
    *height = int(img.height);
    return true;
}

bool write_png(const std::string& path, const Picture& pic, int scale, std::string* error) {
    if (scale < 1 || scale > 64) {
        set_error(error, "scale must be 1 to 64, not " + std::to_string(scale));
        return false;
    }
    int side = 128 * scale;
    std::vector<uint8_t> rgb(size_t(side) * size_t(side) * 3);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            rgb565_to_rgb(pic[size_t(y / scale) * 128 + size_t(x / scale)], &rgb[(size_t(y) * size_t(side) + size_t(x)) * 3]);
    return write_png_rgb(path, side, side, rgb, error);
}

}  // namespace sim
