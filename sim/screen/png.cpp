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

// Writes the rows with libpng. Plain C data only between setjmp and the end.
bool write_rows(FILE* f, int width, int height, const std::vector<png_bytep>& rows, PngErr* err, int level) {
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
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        rows[size_t(y)] = const_cast<png_bytep>(rgb.data() + size_t(y) * size_t(width) * 3);
    PngErr err;
    bool ok = write_rows(f, width, height, rows, &err, compression == PngCompression::Fast ? 1 : -1);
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
