// The program file's resources, linked into this test program, read back the way Windows
// reads them: the icon group by LoadIconW, the version information by GetFileVersionInfoW
// and VerQueryValueW, the manifest by the loader (common controls version 6).
#include <windows.h>
#include <gtest/gtest.h>
#include <cwctype>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every resource below is looked up in US English only, so a resource in another language counts
// as missing.
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Returns the bytes of a resource in this test program's own file, or an empty view if no resource
// has that type, id and language. The view points into the loaded module, so it stays valid
// without a copy.
std::string_view resource(LPCWSTR type, WORD id) {
    HRSRC r = FindResourceExW(nullptr, type, MAKEINTRESOURCEW(id), kEnglishUs);
    if (!r) return {};
    HGLOBAL g = LoadResource(nullptr, r);
    return {static_cast<const char*>(LockResource(g)), SizeofResource(nullptr, r)};
}

#pragma pack(push, 2)
// Packing to 2 bytes gives the layout stored in an icon group: a 6-byte header and 14-byte
// entries, where natural alignment would pad each entry to 16.
struct GroupHeader {
    WORD reserved, type, count;
};
struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// Reads four bytes at an offset, most significant first, as PNG stores its numbers: bytes 00 00 01
// 00 give 256.
unsigned be32(std::string_view s, std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(ProgramResources, IconGroupHoldsTheSixPngImagesInOrder) {
    auto group = resource(RT_GROUP_ICON, 32512);
    // 6 + 6 * 14 = 90 bytes: the header and exactly six entries.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));
    GroupHeader h;
    std::memcpy(&h, group.data(), sizeof h);
    EXPECT_EQ(h.type, 1);
    ASSERT_EQ(h.count, 6);
    const unsigned sizes[] = {32, 16, 24, 48, 64, 256};
    for (WORD i = 0; i < 6; ++i) {
        SCOPED_TRACE(sizes[i]);
        GroupEntry e;
        std::memcpy(&e, group.data() + sizeof h + i * sizeof e, sizeof e);
        // A byte cannot hold 256, so the largest image stores 0 as its width and height.
        EXPECT_EQ(e.width, sizes[i] % 256);
        EXPECT_EQ(e.height, sizes[i] % 256);
        EXPECT_EQ(e.colors, 0);
        EXPECT_EQ(e.planes, 1);
        EXPECT_EQ(e.bits, 32);
        // Images are numbered 1 to 6 in the group's order, so each entry's image is found by that
        // id.
        EXPECT_EQ(e.id, i + 1);
        auto image = resource(RT_ICON, i + 1);
        ASSERT_EQ(image.size(), e.bytes);
        // The 8 signature bytes, then the IHDR chunk's length, type, 13 data bytes and checksum: 8
        // + 4 + 4 + 13 + 4 = 33.
        ASSERT_GT(image.size(), 33u);
        EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        // Width sits at 8 + 4 + 4 = 16, after the signature and the chunk's length and type.
        // Height follows at 20.
        EXPECT_EQ(be32(image, 16), sizes[i]);  // IHDR width and height
        EXPECT_EQ(be32(image, 20), sizes[i]);
        EXPECT_EQ(image[24], 8);  // 8 bits a channel,
        EXPECT_EQ(image[25], 6);  // RGBA
    }
}

// Drawn on white, the icon shows the white through its rounded corners and its own colours inside.
TEST(ProgramResources, LoadIconGivesTheMarkWithTransparentCorners) {
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    // A monochrome icon has only a mask bitmap, which then gives the size.
    ASSERT_TRUE(GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm));
    EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXICON));
    // GetIconInfo makes new bitmaps that the caller must delete.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);

    HICON big =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 256, 256, 0));
    ASSERT_NE(big, nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 256;
    // A negative height makes the section top-down, so px[0] is the top-left pixel and the last
    // one the bottom-right.
    bi.bmiHeader.biHeight = -256;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP canvas = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(canvas, nullptr);
    HGDIOBJ old = SelectObject(dc, canvas);
    auto* px = static_cast<DWORD*>(bits);
    for (int i = 0; i < 256 * 256; ++i) px[i] = 0x00FFFFFF;
    ASSERT_TRUE(DrawIconEx(dc, 0, 0, big, 256, 256, 0, nullptr, DI_NORMAL));
    // The top byte is masked off so that only the colour counts, not alpha.
    EXPECT_EQ(px[0] & 0xFFFFFF, 0xFFFFFFu) << "top-left corner";
    EXPECT_EQ(px[256 * 256 - 1] & 0xFFFFFF, 0xFFFFFFu) << "bottom-right corner";
    // Row 4, column 128: index 4 * 256 + 128 = 1152.
    EXPECT_NE(px[4 * 256 + 128] & 0xFFFFFF, 0xFFFFFFu) << "the gradient at the top edge";
    SelectObject(dc, old);
    DeleteObject(canvas);
    DeleteDC(dc);
    DestroyIcon(big);
}

// One node of the version resource: its key, value and children, in file order.
struct VersionNode {
    std::wstring key;
    std::wstring text;  // a text value
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Parses one node at offset at: three WORDs (total length, value length, type), a NUL-ended UTF-16
// key, padding to 4, the value, more padding, then children up to the node's end. That end is
// clamped to the parent's end, so a length that is too large cannot take the reading past it.
VersionNode read_node(const char* base, std::size_t at, std::size_t end) {
    VersionNode n;
    WORD length, value_length, type;
    std::memcpy(&length, base + at, 2);
    std::memcpy(&value_length, base + at + 2, 2);
    std::memcpy(&type, base + at + 4, 2);
    std::size_t node_end = std::min(at + length, end);
    std::size_t p = at + 6;
    // The key is copied one UTF-16 unit at a time up to its NUL. p then skips the NUL and the
    // padding.
    for (wchar_t c; p + 2 <= node_end && (std::memcpy(&c, base + p, 2), c != 0); p += 2) n.key += c;
    p = align4(p + 2);
    // For text, value_length counts characters including the NUL, so the NUL is left out. For
    // binary data it counts bytes.
    if (type == 1) {
        for (WORD i = 0; i + 1 < value_length && p + 2 * i + 2 <= node_end; ++i) {
            wchar_t c;
            std::memcpy(&c, base + p + 2 * i, 2);
            n.text += c;
        }
        p = align4(p + 2 * value_length);
    } else {
        p = align4(p + value_length);
    }
    while (p + 6 <= node_end) {
        WORD child_length;
        std::memcpy(&child_length, base + p, 2);
        // A zero length would never move p forward, so it ends the list.
        if (child_length == 0) break;
        n.children.push_back(read_node(base, p, node_end));
        p = align4(p + child_length);
    }
    return n;
}

TEST(ProgramResources, VersionInformationReadsBack) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The program's version (0.2.9) with revision 0.
    const DWORD ms = MAKELONG(MVR_RESOURCE_MINOR, MVR_RESOURCE_MAJOR), ls = MAKELONG(0, MVR_RESOURCE_PATCH);
    // MAKELONG puts its second argument in the high word. For 0.2.9, MS is 0x00000002 and LS is
    // 0x00090000.
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 1u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    ASSERT_EQ(len, 4u);
    // Language 0 and code page 0x04B0 (1200, UTF-16). In hex they form the table name 000004b0
    // that is queried below.
    EXPECT_EQ(translation[0], 0);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", MVR_RESOURCE_AUTHORS}, {L"FileDescription", L"Mevrano Fetchwell"},
        {L"FileVersion", MVR_RESOURCE_VERSION}, {L"LegalCopyright", MVR_RESOURCE_COPYRIGHT},
        {L"ProductName", L"Mevrano Fetchwell"}, {L"ProductVersion", MVR_RESOURCE_VERSION},
    };
    for (const auto& [key, want] : strings) {
        wchar_t* text = nullptr;
        std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
        ASSERT_TRUE(VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &len)) << key;
        EXPECT_EQ(std::wstring(text), want);
    }

    // The one string table, its entries in the order above.
    auto root = read_node(data.data(), 0, data.size());
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    const VersionNode* table = nullptr;
    for (const auto& c : root.children)
        if (c.key == L"StringFileInfo" && c.children.size() == 1) table = &c.children[0];
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->key, L"000004b0");
    ASSERT_EQ(table->children.size(), std::size(strings));
    for (std::size_t i = 0; i < std::size(strings); ++i) {
        EXPECT_EQ(table->children[i].key, strings[i].first);
        EXPECT_EQ(table->children[i].text, strings[i].second);
    }
}

TEST(ProgramResources, ManifestBindsCommonControlsSix) {
    auto manifest = resource(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, the process manifest
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"manifestVersion=\"1.0\"", "type=\"win32\"", "name=\"Microsoft.Windows.Common-Controls\"",
                             "version=\"6.0.0.0\"", "processorArchitecture=\"*\"",
                             "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""})
        EXPECT_NE(manifest.find(part), std::string_view::npos) << part;

    // The loader applied it: this process's common controls are the side-by-side assembly's
    // (version 6), not the system folder's default ones.
    HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
    // If comctl32 is not loaded yet, it is loaded here so that its file path can be read.
    if (!comctl) comctl = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(comctl, path, MAX_PATH), 0u);
    std::wstring p(path);
    // The path is lowercased so the checks ignore the case the system uses.
    for (auto& c : p) c = static_cast<wchar_t>(towlower(c));
    EXPECT_NE(p.find(L"\\winsxs\\"), std::wstring::npos) << std::string(p.begin(), p.end());
    EXPECT_NE(p.find(L"common-controls"), std::wstring::npos) << std::string(p.begin(), p.end());
    EXPECT_NE(p.find(L"_6.0."), std::wstring::npos) << std::string(p.begin(), p.end());
}

}  // namespace
