// Build-time helper for the icon files: packs rendered PNG images into the Windows icon
// container (.ico) and the macOS one (.icns), and turns the first image of an .ico into the
// C++ source of the raw RGBA window icon.
//
//   icon_tool ico  <out.ico>  <a.png> [<b.png> ...]          images in the given order
//   icon_tool icns <out.icns> <TYPE>=<a.png> [...]           four-letter element types
//   icon_tool rgba <in.ico> <out.cpp>                        first image, decoded

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file as raw bytes through stream iterators, so an empty file gives an empty
// vector and only a failed open throws.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one stream check after the write also catches a failed open, since a stream that failed to
// open stays failed through the write.
void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Appends the low byte first, so 0x1234 becomes 34 12; put_le32 builds on it, low half first.
void put_le16(Bytes& b, uint32_t v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}
void put_le32(Bytes& b, uint32_t v) {
    put_le16(b, v & 0xffff);
    put_le16(b, v >> 16);
}
// Appends the high byte first, so 0x108 becomes 00 00 01 08, as the icns lengths need.
void put_be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((v >> s) & 0xff);
}
// Every read goes through this bounds check, so get_le32 is checked for all four bytes.
uint32_t get_le16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("truncated icon file");
    return b[at] | (b[at + 1] << 8);
}
uint32_t get_le32(const Bytes& b, size_t at) { return get_le16(b, at) | (get_le16(b, at + 2) << 16); }

struct Image {
    uint32_t width = 0, height = 0;
    Bytes rgba;  // 4 bytes a pixel, rows top to bottom
};

// Decodes a PNG to 8-bit RGBA whatever its stored form.
Image decode_png(const Bytes& png) {
    // The simplified libpng API needs the struct zeroed with only the version set before the read
    // begins.
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
        throw std::runtime_error(std::string("not a readable PNG: ") + img.message);
    // The format is set after the header is read so that finish_read converts to RGBA;
    // PNG_IMAGE_SIZE depends on it, so the resize must follow.
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    // A stride of 0 asks for packed rows, top row first, matching Image::rgba.
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        throw std::runtime_error(std::string("PNG decode failed: ") + img.message);
    }
    return out;
}

// Each PNG is decoded only to learn its size; the file gets a 6-byte header, one 16-byte entry per
// image, then the PNG bytes unchanged, in argument order.
int make_ico(int argc, char** argv) {
    if (argc < 4) throw std::runtime_error("ico needs an output and at least one image");
    std::vector<Bytes> images;
    std::vector<Image> decoded;
    for (int i = 3; i < argc; ++i) {
        images.push_back(read_file(argv[i]));
        decoded.push_back(decode_png(images.back()));
        if (decoded.back().width > 256 || decoded.back().height > 256)
            throw std::runtime_error(std::string("too large for an icon: ") + argv[i]);
    }
    Bytes out;
    put_le16(out, 0);  // reserved
    put_le16(out, 1);  // icon, not cursor
    put_le16(out, static_cast<uint32_t>(images.size()));
    // The first image starts after the header and every entry: for 2 images, 6 + 32 = 38, and the
    // second at 38 plus the first PNG's length.
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        // A size of 256 does not fit a byte, so it is stored as 0.
        out.push_back(decoded[i].width == 256 ? 0 : decoded[i].width);
        out.push_back(decoded[i].height == 256 ? 0 : decoded[i].height);
        out.push_back(0);   // no palette
        out.push_back(0);   // reserved
        put_le16(out, 1);   // planes
        put_le16(out, 32);  // bits a pixel
        // The length recorded is the encoded PNG's, not the decoded pixels'.
        put_le32(out, static_cast<uint32_t>(images[i].size()));
        put_le32(out, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
    write_file(argv[2], out.data(), out.size());
    return 0;
}

// Each element is its four type characters, a big-endian length counting its own 8-byte header,
// then the PNG bytes: "ic07=a.png" reads a.png under type ic07.
int make_icns(int argc, char** argv) {
    if (argc < 4) throw std::runtime_error("icns needs an output and at least one element");
    Bytes body;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        // Needing at least 6 characters leaves at least one character of file name after the '='.
        if (arg.size() < 6 || arg[4] != '=') throw std::runtime_error("element must be TYPE=file: " + arg);
        Bytes png = read_file(arg.substr(5));
        body.insert(body.end(), arg.begin(), arg.begin() + 4);
        put_be32(body, static_cast<uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    Bytes out{'i', 'c', 'n', 's'};
    // The total length counts the 8-byte file header as well as every element.
    put_be32(out, static_cast<uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    write_file(argv[2], out.data(), out.size());
    return 0;
}

// Only the first directory entry is read: its length sits at byte 14 and its offset at byte 18, 6
// header bytes plus 8 and 12 into the entry.
int make_rgba_source(int argc, char** argv) {
    if (argc != 4) throw std::runtime_error("rgba needs an input .ico and an output .cpp");
    Bytes ico = read_file(argv[2]);
    if (get_le16(ico, 0) != 0 || get_le16(ico, 2) != 1 || get_le16(ico, 4) == 0)
        throw std::runtime_error("not an icon file");
    uint32_t size = get_le32(ico, 6 + 8);
    uint32_t offset = get_le32(ico, 6 + 12);
    // Comparing against size minus offset, after checking offset, keeps offset + size from
    // wrapping.
    if (offset > ico.size() || size > ico.size() - offset) throw std::runtime_error("icon entry outside the file");
    // The entry is taken to be PNG data, as make_ico writes it; anything else fails in decode_png.
    Image img = decode_png(Bytes(ico.begin() + offset, ico.begin() + offset + size));
    if (img.width != 32 || img.height != 32) throw std::runtime_error("the first icon image must be 32 x 32");

    std::string src =
        "// Generated when the program is built: the first image of icon.ico as raw RGBA.\n"
        "#include \"icons/window_icon.h\"\n\n"
        "namespace mvr::icons {\n"
        "extern const unsigned char kWindowIconRgba[kWindowIconBytes] = {";
    // A 32 x 32 image gives 4096 values, written 16 to a line, each with a trailing comma, which
    // C++ initializers accept.
    for (size_t i = 0; i < img.rgba.size(); ++i) {
        src += (i % 16 == 0) ? "\n    " : " ";
        src += std::to_string(img.rgba[i]) + ",";
    }
    src += "\n};\n}  // namespace mvr::icons\n";
    write_file(argv[3], src.data(), src.size());
    return 0;
}

}  // namespace

// Dispatches on the first argument; exit code 2 means an unknown mode and 1 any thrown error.
int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "ico") return make_ico(argc, argv);
        if (mode == "icns") return make_icns(argc, argv);
        if (mode == "rgba") return make_rgba_source(argc, argv);
        std::fprintf(stderr, "usage: icon_tool ico|icns|rgba ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icon_tool: %s\n", e.what());
        return 1;
    }
}
