/*
 * Encodes a grey picture as a one-channel, 8-bit PNG, row by row, into a file it opens itself. An
 * inner function turns libpng failures into a false return and a message in the caller's buffer.
 * The outer one owns the FILE: it closes it whether or not encoding worked, removes a partial
 * file, and only then throws.
 */
#include "png_output.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

#include "cli.h"

namespace ecat_tool {

namespace {

// libpng reports errors by longjmp; this frame holds nothing that needs
// destruction between setjmp and the jump.
bool write_rows(std::FILE *f, const GreyPicture &pic, char *message, std::size_t message_size) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        std::snprintf(message, message_size, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // From here on an error in a libpng call of this function comes back as a nonzero setjmp. info
    // is set before setjmp and not changed afterwards, so cleanup can still read it.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        std::snprintf(message, message_size, "libpng failed");
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < pic.height; ++y)
        png_write_row(png, pic.pixels.data() + static_cast<std::size_t>(y) * pic.width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void write_png(const std::string &path, const GreyPicture &pic) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw ToolError("cannot create '" + path + "': " + std::strerror(errno));
    char message[128] = "";
    const bool ok = write_rows(f, pic, message, sizeof message);
    // Closing flushes buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        std::remove(path.c_str());
        throw ToolError("cannot write '" + path + "': " + (ok ? std::string(std::strerror(errno)) : message));
    }
}

}  // namespace ecat_tool
