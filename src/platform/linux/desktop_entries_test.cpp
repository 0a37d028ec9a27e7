// Start-with-session and URL-scheme entries, and the opener, in a temporary home.
#include "platform/autostart.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/opener.h"
#include "platform/url_scheme.h"

#include "build_settings.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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

// Program paths holding each control character and each character the Exec rules reserve.
std::vector<std::string> awkward_paths() {
    std::vector<std::string> paths;
    std::string chars;
    for (int c = 0x01; c <= 0x1f; ++c) chars += static_cast<char>(c);
    chars += "\x7f \"'\\><~|&;$*?#()`%=[]{}!";
    for (char c : chars) paths.push_back(std::string("/opt/a") + c + "b/lib/mevrano-fetchwell/bin/mvr-fetchwell");
    paths.push_back("/opt/" + chars + "\xc3\xa8/mvr-fetchwell");
    return paths;
}

// The Exec value is written by three hands: the program (its link handler and autostart
// entries), the install's launcher entry (CMake) and uninstall.sh, which finds the program's
// entries by it. All three give the same value for every awkward character.
TEST(DesktopExec, TheProgramTheLauncherAndTheUninstallScriptQuoteAlike) {
    test::TempDir dir;
    const auto paths = awkward_paths();
    for (size_t i = 0; i < paths.size(); ++i) std::ofstream(dir.path() / (std::to_string(i) + ".in")) << paths[i];
    const std::string src = MVR_SOURCE_DIR;
    std::ofstream(dir.path() / "quote.cmake") << "include(\"" << src << "/cmake/desktop_exec.cmake\")\n"
                                              << "file(GLOB ins \"" << dir.path().string() << "/*.in\")\n"
                                              << "foreach(f IN LISTS ins)\n  file(READ \"${f}\" p)\n"
                                              << "  mvr_desktop_exec(v \"${p}\")\n"
                                              << "  file(WRITE \"${f}.cmake\" \"${v}\")\nendforeach()\n";
    ASSERT_EQ(std::system(("cmake -P '" + (dir.path() / "quote.cmake").string() + "'").c_str()), 0);
    // The same shell as uninstall.sh's; each path read whole, a trailing newline included.
    std::ofstream(dir.path() / "quote.sh")
        << ". '" << src << "/cmake/desktop_exec.sh'\nfor f in '" << dir.path().string() << "'/*.in; do\n"
        << "  p=$(cat \"$f\"; printf x)\n  desktop_exec \"${p%x}\" > \"$f.sh\"\ndone\n";
    ASSERT_EQ(std::system(("/bin/sh '" + (dir.path() / "quote.sh").string() + "'").c_str()), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE("path " + std::to_string(i));
        const std::string program = xdg::exec_quote(paths[i]);
        const fs::path in = dir.path() / (std::to_string(i) + ".in");
        EXPECT_EQ(test::file_text(in.string() + ".sh"), program);
        EXPECT_EQ(test::file_text(in.string() + ".cmake"), program);
    }
}

// uninstall.sh of an installation under an awkward prefix finds and removes the entries that
// the program wrote for itself, and the program's folder: the link that cmake --install makes
// with the version folder it names, or the folder itself that an earlier release installed.
TEST(DesktopExec, UninstallRemovesTheEntriesOfAProgramUnderAnAwkwardPrefix) {
    const std::vector<std::string> prefixes = {"cr\rhere", "newline\n", "tab\tand\x01", "all \"$`\\%'\r\n"};
    for (const auto& name : prefixes)
        for (bool linked : {true, false}) {
            SCOPED_TRACE("prefix " + xdg::exec_quote(name) + (linked ? ", behind a link" : ", the folder itself"));
            Home h;
            const fs::path prefix = h.dir.path() / name;
            const fs::path folder = prefix / "lib" / "mevrano-fetchwell";
            const fs::path real = linked ? prefix / "lib" / ".mevrano-fetchwell.v-Ab12Cd" : folder;
            fs::create_directories(real / "bin");
            if (linked) fs::create_directory_symlink(real.filename(), folder);
            // The entries name the program through the link, as the program names itself.
            const fs::path program = folder / "bin" / "mvr-fetchwell";
            std::ofstream(program) << "#!/bin/sh\n";
            fs::permissions(program, fs::perms::owner_all);
            fs::copy_file(fs::path(MVR_BINARY_DIR) / "install" / "uninstall.sh", real / "uninstall.sh");
            fs::permissions(real / "uninstall.sh", fs::perms::owner_all);
            ASSERT_TRUE(register_url_scheme("mvr", build::kAppIdentifier, "Mevrano Fetchwell", program).ok());
            ASSERT_TRUE(set_autostart("Mevrano Fetchwell", program, true).ok());
            const fs::path handler =
                h.dir.path() / "data" / "applications" / (std::string(build::kAppIdentifier) + "-mvr.desktop");
            const fs::path autostart = h.dir.path() / "config" / "autostart" / "Mevrano Fetchwell.desktop";
            ASSERT_TRUE(fs::exists(handler) && fs::exists(autostart));

            // The script's path is handed over through the environment: no quoting of ours on the way.
            setenv("MVR_UNINSTALL", (folder / "uninstall.sh").c_str(), 1);
            EXPECT_EQ(std::system("\"$MVR_UNINSTALL\" >/dev/null"), 0);
            unsetenv("MVR_UNINSTALL");
            EXPECT_FALSE(fs::exists(handler));
            EXPECT_FALSE(fs::exists(autostart));
            EXPECT_EQ(test::file_text(h.dir.path() / "config" / "mimeapps.list").find(build::kAppIdentifier),
                      std::string::npos);
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(real)));
        }
}

}  // namespace
}  // namespace mvr::platform
