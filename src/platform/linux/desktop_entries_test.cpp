// Start-with-session and URL-scheme entries, and the opener, in a temporary home.
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/url_scheme.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace mvr::platform {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Home {
    test::TempDir dir;
    Home() {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    }
};

TEST(Autostart, EnableWritesTheQuotedProgramDisableRemovesAndFailsWhenAbsent) {
    Home h;
    fs::path program = "/opt/Mevrano Apps/mvr-fetchwell";
    ASSERT_TRUE(set_autostart("Mevrano Fetchwell", program, true).ok());
    fs::path entry = h.dir.path() / "config" / "autostart" / "Mevrano Fetchwell.desktop";
    std::string text = slurp(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Mevrano Apps/mvr-fetchwell\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_TRUE(autostart_entry_exists("Mevrano Fetchwell"));

    // Rewritten with the path of the program that runs now.
    ASSERT_TRUE(set_autostart("Mevrano Fetchwell", "/usr/bin/mvr-fetchwell", true).ok());
    EXPECT_NE(slurp(entry).find("Exec=\"/usr/bin/mvr-fetchwell\"\n"), std::string::npos);

    ASSERT_TRUE(set_autostart("Mevrano Fetchwell", program, false).ok());
    EXPECT_FALSE(fs::exists(entry));
    auto again = set_autostart("Mevrano Fetchwell", program, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), AppError::Kind::Io);
    EXPECT_NE(again.error().text().find("os error 2"), std::string::npos) << again.error().text();
}

TEST(Autostart, ExecQuotingOfReservedCharacters) {
    Home h;
    ASSERT_TRUE(set_autostart("P", "/a \"b\" $c `d` \\e 100%", true).ok());
    std::string text = slurp(h.dir.path() / "config" / "autostart" / "P.desktop");
    EXPECT_NE(text.find(R"(Exec="/a \\"b\\" \\$c \\`d\\` \\\\e 100%%")"
                        "\n"),
              std::string::npos)
        << text;
}

TEST(UrlScheme, HandlerEntryMadeTheDefaultKeepingOtherAssociations) {
    Home h;
    fs::create_directories(h.dir.path() / "config");
    std::ofstream(h.dir.path() / "config" / "mimeapps.list")
        << "# mine\n[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/mvr=old.desktop\n";
    ASSERT_TRUE(
        register_url_scheme("mvr", "com.mevrano.fetchwell", "Mevrano Fetchwell", "/opt/My Apps/mvr-fetchwell").ok());
    std::string entry = slurp(h.dir.path() / "data" / "applications" / "com.mevrano.fetchwell-mvr.desktop");
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mvr;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/mvr-fetchwell\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nComment=URL:com.mevrano.fetchwell protocol\n"), std::string::npos);
    std::string list = slurp(h.dir.path() / "config" / "mimeapps.list");
    EXPECT_NE(list.find("# mine"), std::string::npos);
    EXPECT_NE(list.find("text/plain=editor.desktop"), std::string::npos);
    EXPECT_NE(list.find("x-scheme-handler/mvr=com.mevrano.fetchwell-mvr.desktop;old.desktop;"), std::string::npos)
        << list;
    // Registering again at the next start changes nothing.
    ASSERT_TRUE(
        register_url_scheme("mvr", "com.mevrano.fetchwell", "Mevrano Fetchwell", "/opt/My Apps/mvr-fetchwell").ok());
    EXPECT_EQ(slurp(h.dir.path() / "config" / "mimeapps.list"), list);
}

// The desktop's default handler receives the folder's URI; GIO reads the user folders from
// this process's environment on first use, which is why the home is set first.
TEST(Opener, FolderGoesToTheDefaultHandler) {
    Home h;
    fs::path marker = h.dir.path() / "opened.txt";
    fs::create_directories(h.dir.path() / "data" / "applications");
    std::ofstream(h.dir.path() / "data" / "applications" / "mvr-test-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Files\nExec=sh -c 'echo \"$1\" > " << marker.string()
        << "' sh %u\nMimeType=inode/directory;\n";
    fs::create_directories(h.dir.path() / "config");
    std::ofstream(h.dir.path() / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=mvr-test-files.desktop\n";
    fs::path folder = h.dir.path() / "Mevrano root";
    fs::create_directories(folder);
    auto r = open_folder_path(folder);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (int i = 0; i < 100 && (!fs::exists(marker) || fs::file_size(marker) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A local folder reaches a handler that takes %u as its path.
    EXPECT_EQ(slurp(marker), folder.string() + "\n");

    auto bad = open_url("nosuchscheme-mvr-test://x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(bad.error().text().empty());
}

}  // namespace
}  // namespace mvr::platform
