// The backend proposes every local path: no text it sends may crash the path rules, and a
// path they call safe never leaves the root folder.
#include <gtest/gtest.h>

#include "download/local_path.h"
#include "support/mutate.h"

using namespace mvr;

TEST(DownloadRobustness, PathRulesHoldForAnyText) {
    test::Campaign c;
    c.seed = 0x9A7B;
    c.seeds = {
        "Lab/2026/12/J-1/a.stl",
        "./Partner\\Studio r\xc3\xa8/report.pdf",
        "a//b/./c/",
        "C:\\x\\..\\b.stl",
        "\\\\server\\share\\b.stl",
        "..a/b../...",
        "/abs/b",
    };
    c.tokens = {"/", "\\", "..", ".", "//", "\\\\", "C:", "z:", std::string(1, '\0'), "...", ". ", ":"};
    const std::filesystem::path root = "/data/Mevrano";
    c.run([&](const std::string& rel) {
        auto comps = split_path_components(rel);
        size_t last_end = 0;
        for (const auto& p : comps) {
            ASSERT_LE(p.end, rel.size());
            ASSERT_GE(p.end, last_end);
            last_end = p.end;
        }
        bool safe = is_safe_relative_path(rel);
        std::string joined = join_local_path(root, rel);
        ASSERT_EQ(joined.rfind("/data/Mevrano/", 0), 0u);
        if (safe) {
            ASSERT_EQ(rel.find('\0'), std::string::npos);
            ASSERT_FALSE(!rel.empty() && (rel[0] == '/' || rel[0] == '\\'));
            // Split the joined text as the system does: no ".." may climb out of the root.
            std::string_view rest = std::string_view(joined).substr(root.string().size());
            while (!rest.empty()) {
                rest.remove_prefix(1);
                std::string_view part = rest.substr(0, rest.find('/'));
                rest.remove_prefix(part.size());
                ASSERT_NE(part, "..") << test::Campaign::preview(rel);
            }
        }
        if (auto parent = parent_text(rel)) {
            ASSERT_LE(parent->size(), rel.size());
            ASSERT_EQ(rel.compare(0, parent->size(), *parent), 0);
            if (safe) {
                ASSERT_TRUE(is_safe_relative_path(*parent));
            }
        } else {
            ASSERT_TRUE(comps.empty());
        }
    });
}
