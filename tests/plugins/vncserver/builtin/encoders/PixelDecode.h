#pragma once

// Reading back the compressed pixel data of the encoder tests: LZO1X (Ultra, Ultra2's fall-back) and
// JPEG (Ultra2, Tight's JPEG pieces), and whole Ultra2 rectangle bodies. The data comes from the
// server under test: broken data is a false result, never a crash or libjpeg's exit().

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <lzo/lzo1x.h>

namespace PixelDecode
{

// Exactly length bytes decompressed from the LZO data into out, or false.
inline bool lzo(const uint8_t* data, size_t size, uint8_t* out, size_t length)
{
    lzo_uint produced = lzo_uint(length);
    return lzo1x_decompress_safe(data, lzo_uint(size), out, &produced, nullptr) == LZO_E_OK && produced == length;
}

namespace detail
{
struct JpegError
{
    jpeg_error_mgr manager;
    jmp_buf jump;
};

[[noreturn]] inline void jpegFailed(j_common_ptr info)
{
    longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

inline void jpegSilent(j_common_ptr)
{
}
}

// A complete JPEG image of width × height into pixels (0x00RRGGBB, row after row); components gets
// the image's number of colour components. False when the data is not such an image, also when
// libjpeg only warned (a truncated image decodes to grey with a warning).
inline bool jpeg(const uint8_t* data, size_t size, int width, int height, std::vector<uint32_t>& pixels,
                 int* components = nullptr)
{
    pixels.assign(size_t(width) * size_t(height), 0);
    jpeg_decompress_struct info;
    detail::JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = detail::jpegFailed;
    error.manager.output_message = detail::jpegSilent;
    jpeg_create_decompress(&info);
    // Nothing between here and the jump changes a local: libjpeg works on info and error through
    // their addresses, and pixels is the caller's.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || int(info.image_width) != width ||
        int(info.image_height) != height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (components != nullptr) {
        *components = info.num_components;
    }
    // Little-endian 0x00RRGGBB is B, G, R, X in memory.
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        auto row = reinterpret_cast<JSAMPROW>(pixels.data() + size_t(info.output_scanline) * size_t(width));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    const bool clean = error.manager.num_warnings == 0;
    jpeg_destroy_decompress(&info);
    for (auto& p : pixels) {
        p &= 0xFFFFFF;
    }
    return clean;
}

// The body of an Ultra2 rectangle of width × height after its 12-byte header, as a 32-bit 888
// little-endian viewer holds it (pixels 0x00RRGGBB): encoding 10 is a u32 length and a JPEG image,
// 9 a u32 length and LZO1X data, 0 the raw pixels. False for anything else or a wrong length.
inline bool ultra2(int32_t encoding, const uint8_t* body, size_t size, int width, int height,
                   std::vector<uint32_t>& pixels)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    if (encoding == 0) {
        if (size != bytes) {
            return false;
        }
        pixels.resize(bytes / 4);
        memcpy(pixels.data(), body, bytes);
        for (auto& p : pixels) {
            p &= 0xFFFFFF;
        }
        return true;
    }
    if (size < 4 || (encoding != 9 && encoding != 10)) {
        return false;
    }
    const size_t n = (size_t(body[0]) << 24) | (size_t(body[1]) << 16) | (size_t(body[2]) << 8) | body[3];
    if (size != 4 + n) {
        return false;
    }
    if (encoding == 10) {
        return jpeg(body + 4, n, width, height, pixels);
    }
    pixels.resize(bytes / 4);
    if (!lzo(body + 4, n, reinterpret_cast<uint8_t*>(pixels.data()), bytes)) {
        return false;
    }
    for (auto& p : pixels) {
        p &= 0xFFFFFF;
    }
    return true;
}

}
