/*
 * Checks the built icon files against the embedded window icon. Each file is read from the
 * MVR_ICONS_DIR directory. ICO directory entries and ICNS element headers are parsed by hand with
 * little- and big-endian readers, and each embedded PNG goes through libpng's simplified API to
 * get RGBA pixels. The decoded first ICO image and tray.png must equal kWindowIconRgba byte for
 * byte. The window icon's own pixels are probed for transparent corners, the background gradient
 * and the mark's colours, and the packaging PNGs for their sizes.
 */
#include "icons/window_icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file in binary. A missing file records a failure and yields an empty vector, so
// the callers' size assertions or the failed decode then stop the check.
Bytes read_built(const std::string& name) {
    std::ifstream in(std::string(MVR_ICONS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bounds-checked with at(), so a truncated file throws std::out_of_range instead of reading past
// the end; bytes 0x34, 0x12 give 0x1234.
uint32_t le16(const Bytes& b, size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
// ICNS lengths are big-endian. The first byte is widened to uint32_t before the 24-bit shift, so a
// byte of 0x80 or more does not shift into an int's sign bit.
uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t{b.at(at)} << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) | b.at(at + 3);
}

// The defaults describe a failed decode (zero size, not RGBA8, interlaced, no pixels), so a test
// reading any one field fails when decoding did.
struct Png {
    uint32_t width = 0, height = 0;
    bool rgba8 = false, interlaced = true;
    Bytes pixels;
};

// Colour type and interlace are read straight from the IHDR bytes, because the simplified API
// converts to the requested format and would hide both; on a bad signature, a bad header or a
// failed read the result is a default Png.
Png decode(const unsigned char* data, size_t size) {
    Png out;
    // IHDR sits at a fixed place: width, height, bit depth, colour type, ..., interlace.
    if (size < 33 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return out;
    // Offset 24 is the bit depth and 25 the colour type (6 is truecolour with alpha), after the
    // 8-byte signature and the chunk's length, type, width and height.
    out.rgba8 = data[24] == 8 && data[25] == 6;
    out.interlaced = data[28] != 0;
    png_image img;
    // The simplified API needs a zeroed png_image with version set before begin_read.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data, size)) return out;
    img.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE uses the format just set: 32 x 32 RGBA gives 4096 bytes.
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    // Row stride 0 packs rows edge to edge. A failed read discards the header flags too.
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) return Png{};
    out.width = img.width;
    out.height = img.height;
    return out;
}

Png decode(const Bytes& b) { return decode(b.data(), b.size()); }

// Row-major offset into the 32-pixel-wide icon: (1,2) is byte (2*32+1)*4 = 260.
const unsigned char* pixel(int x, int y) { return mvr::icons::kWindowIconRgba + (y * 32 + x) * 4; }

void expect_colour(int x, int y, int r, int g, int b, int tolerance) {
    const unsigned char* p = pixel(x, y);
    SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
    EXPECT_NEAR(p[0], r, tolerance);
    EXPECT_NEAR(p[1], g, tolerance);
    EXPECT_NEAR(p[2], b, tolerance);
    EXPECT_EQ(p[3], 255);
}

// The ICO header is reserved 0, type 1 and count 6. Entry i starts at byte 6 + 16*i, and a width
// or height byte of 0 stands for 256.
TEST(IconFiles, IcoHoldsSixPngImagesInGroupOrder) {
    Bytes ico = read_built("icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le16(ico, 0), 0u);
    EXPECT_EQ(le16(ico, 2), 1u);
    ASSERT_EQ(le16(ico, 4), 6u);
    const uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        size_t e = 6 + 16 * i;
        EXPECT_EQ(ico[e] == 0 ? 256u : ico[e], sizes[i]);
        EXPECT_EQ(ico[e + 1] == 0 ? 256u : ico[e + 1], sizes[i]);
        EXPECT_EQ(ico[e + 2], 0);          // no palette
        EXPECT_EQ(le16(ico, e + 4), 1u);   // planes
        EXPECT_EQ(le16(ico, e + 6), 32u);  // bits a pixel
        uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
        // Widened to 64 bits so offset plus size cannot wrap past the file-size check.
        ASSERT_LE(uint64_t{offset} + size, ico.size());
        Png png = decode(ico.data() + offset, size);
        EXPECT_TRUE(png.rgba8);
        EXPECT_FALSE(png.interlaced);
        EXPECT_EQ(png.width, sizes[i]);
        EXPECT_EQ(png.height, sizes[i]);
    }
}

TEST(IconFiles, WindowIconIsTheFirstIcoImageAndTheTrayImage) {
    Bytes ico = read_built("icon.ico");
    ASSERT_GE(ico.size(), 22u);
    // Entry 0 starts at byte 6, so its image size is at 14 and its offset at 18.
    Png first = decode(ico.data() + le32(ico, 18), le32(ico, 14));
    ASSERT_EQ(first.pixels.size(), mvr::icons::kWindowIconBytes);
    EXPECT_EQ(std::memcmp(first.pixels.data(), mvr::icons::kWindowIconRgba, mvr::icons::kWindowIconBytes), 0);
    Png tray = decode(read_built("tray.png"));
    ASSERT_EQ(tray.pixels.size(), mvr::icons::kWindowIconBytes);
    EXPECT_EQ(std::memcmp(tray.pixels.data(), mvr::icons::kWindowIconRgba, mvr::icons::kWindowIconBytes), 0);
}

TEST(IconFiles, WindowIconShowsTheMarkWithTransparentCorners) {
    EXPECT_EQ(mvr::icons::kWindowIconWidth, 32u);
    EXPECT_EQ(mvr::icons::kWindowIconHeight, 32u);
    static_assert(mvr::icons::kWindowIconBytes == 4096);

    // Exactly the pixels wholly outside the rounded corners (radius 7 px) are transparent.
    int transparent = 0;
    // Corner regions are 3 x 3 squares, 36 pixels in all; exactly 24 transparent pixels must lie
    // within them, and none outside.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (pixel(x, y)[3] == 0) {
                ++transparent;
                bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
                EXPECT_TRUE(corner) << x << "," << y;
            }
    EXPECT_EQ(transparent, 24);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;

    // The background runs diagonally from #3aa9e0 to #9fdcc5.
    for (auto [x, y] : {std::pair{16, 1}, {2, 16}, {27, 27}, {28, 10}, {4, 4}}) {
        // t is the pixel centre's position along the diagonal, (x+y+1)/64. For (16,1) it is
        // (33+3)/128 = 0.28125.
        double t = ((x + 0.5) * 2 + (y + 0.5) * 2) / 128.0;
        // Blends two channel values linearly at t, rounded to nearest.
        auto mix = [t](int a, int b) { return static_cast<int>(a + (b - a) * t + 0.5); };
        expect_colour(x, y, mix(0x3a, 0x9f), mix(0xa9, 0xdc), mix(0xe0, 0xc5), 4);
    }
    expect_colour(10, 18, 255, 255, 255, 2);     // cloud
    expect_colour(16, 14, 0x1f, 0x7f, 0xb8, 2);  // arrow stem
    expect_colour(16, 26, 0x1f, 0x7f, 0xb8, 2);  // tray bar
}

TEST(IconFiles, PackagingImagesHaveTheirSizes) {
    for (auto [name, size] : {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
        Png png = decode(read_built(name));
        EXPECT_TRUE(png.rgba8) << name;
        EXPECT_EQ(png.width, size) << name;
        EXPECT_EQ(png.height, size) << name;
        // transparent corner, opaque middle
        EXPECT_EQ(png.pixels.at(3), 0) << name;
        // Alpha of the centre pixel: for size 32, (16*32+16)*4+3 = 2115.
        EXPECT_EQ(png.pixels.at((size / 2 * size + size / 2) * 4 + 3), 255) << name;
    }
}

// An ICNS file is "icns", a big-endian total length, then elements that each have a 4-character
// type and a big-endian length counting their own 8-byte header.
TEST(IconFiles, IcnsElementsAreWellFormedPngs) {
    Bytes icns = read_built("icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    std::vector<std::string> types;
    for (size_t at = 8; at < icns.size();) {
        ASSERT_LE(at + 8, icns.size());
        uint32_t len = be32(icns, at + 4);
        // A length under 8 would not step past the header, and len - 8 would wrap.
        ASSERT_GE(len, 8u);
        ASSERT_LE(at + len, icns.size());
        types.emplace_back(icns.begin() + at, icns.begin() + at + 4);
        EXPECT_TRUE(decode(icns.data() + at + 8, len - 8).rgba8) << types.back();
        at += len;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"icp4", "icp5", "icp6", "ic07", "ic08", "ic09", "ic10", "ic11", "ic12",
                                               "ic13", "ic14"}));
}

}  // namespace
