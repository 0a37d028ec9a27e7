/*
 * Tests the settings record and its file: the defaults and their texts, reading the object and
 * array forms, the messages that refuse a text, reading from parsed values, and load_config and
 * save_config against real files in a temporary folder. File tests use the ConfigFile fixture,
 * which captures the settings warnings in a string. Several tests fork a child, either to run as
 * another user or to bound a possible hang with an alarm. Expected file texts come from a copy
 * kept with the web tests, so the record and that copy cannot drift apart.
 */
#include "config/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

using namespace mvr;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {
// Reads a whole file byte for byte, line breaks included.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The file of the default record with the root "/home/lab/Mevrano": the one text of the
// record's keys, which the web tests' stand-in of `get_config` answers too. Its copy there
// ends in a line break, which the program does not write.
std::string default_file() {
    // MVR_SOURCE_DIR is the source tree's root as the build supplies it; the shared copy lives
    // with the web tests.
    std::string text = slurp(fs::path(MVR_SOURCE_DIR) / "web/tests/browser/default-config.json");
    // Only one final line break is dropped, to match config_file_text, which writes none.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The default record's values in the array form, in the order of its keys.
nlohmann::ordered_json default_values() {
    // ordered_json keeps the keys in field order, so the values come out in the positions the
    // array form expects.
    const auto record = config_to_value(default_config("/r"));
    auto values = nlohmann::ordered_json::array();
    for (const auto& [key, value] : record.items()) values.push_back(value);
    return values;
}

// Truncates the file and writes the bytes unchanged, so tests can put invalid UTF-8 or exact sizes
// in it.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Captures what is logged under the settings target.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The pattern "%l %v" prints the level and then the message, which is why the expected
        // logs start with "warning ".
        logger_ = std::make_shared<spdlog::logger>("mvr_fetchwell_lib::config",
                                                   std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_pattern("%l %v");
        spdlog::register_logger(logger_);
        // The file sits in a "data" subfolder created here, so load and save always find its
        // parent folder.
        path_ = dir_ / "data" / "config.json";
        fs::create_directories(path_.parent_path());
    }
    // Dropping the logger by name lets the next test register a fresh one; spdlog refuses a name
    // that is already registered.
    void TearDown() override { spdlog::drop("mvr_fetchwell_lib::config"); }
    std::string log() {
        logger_->flush();
        return log_.str();
    }
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
    test::TempDir dir_;
    fs::path path_;
};
}  // namespace

TEST(ConfigRecord, DefaultsAndTheirTexts) {
    Config c = default_config(default_root_dir("/home/lab"));
    EXPECT_EQ(c.root_dir, "/home/lab/Mevrano");
    EXPECT_EQ(c.download_kinds, default_download_kinds());
    EXPECT_EQ(c.config_version, 1u);
    const std::string file = default_file();
    // The default record's file text must equal the shared copy byte for byte; its compact form
    // must equal that copy reparsed and dumped, keys in the same order.
    EXPECT_EQ(config_file_text(c), file);
    EXPECT_EQ(config_to_json(c), nlohmann::ordered_json::parse(file).dump());
    EXPECT_THAT(config_to_json(c), StartsWith(R"({"root_dir":"/home/lab/Mevrano","poll_interval_min":5,)"));
    c.download_kinds.clear();
    c.locale = "";
    // An empty list is written as "[]" on its key's line, and an empty locale as "" rather than
    // null.
    EXPECT_THAT(config_file_text(c), HasSubstr("\"download_kinds\": [],\n"));
    EXPECT_THAT(config_to_json(c), HasSubstr("\"locale\":\"\""));

    // A byte that is not UTF-8 in the home path becomes one U+FFFD.
    EXPECT_EQ(default_root_dir(fs::path("/home/\xFFu")), "/home/\xEF\xBF\xBDu/Mevrano");
    const char* old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", "/home/x", 1);
    EXPECT_EQ(default_root_dir(), std::optional<std::string>("/home/x/Mevrano"));
    // Without HOME the folder comes from the user's entry in the password database.
    unsetenv("HOME");
    // With HOME unset, the expected folder comes from the password database, so the test needs the
    // current user to have an entry with a home folder.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    EXPECT_EQ(default_root_dir(), std::optional<std::string>((fs::path(pw->pw_dir) / "Mevrano").string()));
    // HOME is restored only when it was set; otherwise it stays unset, as it was at the start.
    if (old_home) setenv("HOME", saved.c_str(), 1);
}

TEST(ConfigRecord, ReadsObjectAndArrayForms) {
    // Unknown keys are skipped even when repeated or holding nested values, and a text without
    // config_version reads it as 0, which is why the expected record sets 0.
    auto only_root = config_from_json(R"({"root_dir":"/r","other":{"x":[1,2]},"other":null})");
    ASSERT_TRUE(only_root.ok()) << only_root.error();
    Config expected = default_config("/r");
    expected.config_version = 0;
    EXPECT_EQ(*only_root, expected);

    // The array form fills fields by position: two elements set root_dir and poll_interval_min,
    // the rest keep their defaults and config_version stays 0.
    auto two = config_from_json(R"(["/r", 10])");
    ASSERT_TRUE(two.ok()) << two.error();
    expected.poll_interval_min = 10;
    EXPECT_EQ(*two, expected);

    // A list may mix the name form and the map form {"pdf":null} and keeps order and duplicates;
    // "" for locale is a present empty string, not none; the last element sets config_version to
    // 7.
    auto full = config_from_json(R"(["/r",1,[{"pdf":null},"stl","stl"],false,2,false,3,"",true,7])");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->download_kinds,
              (std::vector<DownloadKind>{DownloadKind::Pdf, DownloadKind::Stl, DownloadKind::Stl}));
    EXPECT_EQ(full->locale, std::optional<std::string>(""));
    EXPECT_EQ(full->config_version, 7u);
    EXPECT_TRUE(full->tray_hint_shown);

    // The largest u64 and u32 values are taken as they are.
    auto big =
        config_from_json(R"({"root_dir":"/r","poll_interval_min":18446744073709551615,"sync_window_days":4294967295})");
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->poll_interval_min, UINT64_MAX);
}

TEST(ConfigRecord, RefusesWhatIsNotStrictlyAConfig) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // One value more than the record has fields must be refused; the "[]" message takes its count
    // from default_values, so adding a setting changes no expected text.
    auto one_too_many = default_values();
    one_too_many.push_back(0);
    const Case cases[] = {
        {"{}", "missing field `root_dir` at line 1 column 2"},
        {"[]",
         "invalid length 0, expected struct Config with " + std::to_string(default_values().size()) + " elements"},
        {one_too_many.dump(), "trailing characters"},
        {R"({"root_dir":"/r","root_dir":"/s"})", "duplicate field `root_dir`"},
        {R"({"root_dir":"/r","poll_interval_min":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"root_dir":"/r","poll_interval_min":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"root_dir":"/r","sync_window_days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"root_dir":"/r","download_kinds":["STL"]})",
         "unknown variant `STL`, expected one of `stl`, `obj`, `ply`, `pdf`, `image`, `other`"},
        {R"({"root_dir":"/r","download_kinds":null})", "invalid type: null, expected a sequence"},
        {R"({"root_dir":"/r","notifications":1})", "invalid type: integer `1`"},
        {R"({"root_dir":"/r","locale":5})", "invalid type: integer `5`, expected a string"},
        {R"({"root_dir":5})", "invalid type: integer `5`, expected a string"},
        {"\"/r\"", "invalid type: string \"/r\", expected struct Config"},
        {R"({"root_dir":"/r",})", "trailing comma"},
        {R"({"root_dir":"/r"} // note)", "trailing characters"},
        {"\xEF\xBB\xBF{\"root_dir\":\"/r\"}", "expected value"},
    };
    // StartsWith, because the text reader appends " at line .. column .." to most messages.
    for (const auto& c : cases) {
        auto r = config_from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_THAT(r.error(), StartsWith(c.reason)) << c.text;
    }
}

TEST(ConfigRecord, FromParsedValue) {
    // nlohmann::json keeps its keys sorted, so this object reaches the reader in another order
    // than written; "junk" is skipped, tray_hint_shown takes its default and config_version reads
    // 0.
    auto page_sent = nlohmann::json::parse(
        R"({"root_dir":"/r","poll_interval_min":9,"download_kinds":["pdf"],"notifications":false,)"
        R"("sync_window_days":3,"autostart":false,"retention_months":2,"locale":"de","junk":[1]})");
    auto r = config_from_value(page_sent);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->poll_interval_min, 9u);
    EXPECT_EQ(r->locale, "de");
    EXPECT_FALSE(r->tray_hint_shown);
    EXPECT_EQ(r->config_version, 0u);

    auto missing = config_from_value(nlohmann::json::object());
    ASSERT_FALSE(missing.ok());
    // A parsed value has no text position, so the message ends right after the field name.
    EXPECT_EQ(missing.error(), "missing field `root_dir`");
    EXPECT_FALSE(config_from_value(nlohmann::ordered_json::parse(R"({"root_dir":"/r","download_kinds":["x"]})")).ok());
    // Once parsed, 5.0 is a floating point value and is refused for a u64, as its text would be.
    EXPECT_FALSE(config_from_value(nlohmann::json::parse(R"({"root_dir":"/r","poll_interval_min":5.0})")).ok());
}

// An absent file is not treated as a version-less one: nothing is migrated, saved or logged.
TEST_F(ConfigFile, NoFileGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(load_config(path_, "/d"), default_config("/d"));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(log(), "");
}

// Texts that parse but are refused, texts cut short and bytes before the opening brace all warn; a
// file that is not UTF-8 is refused before parsing and logs nothing.
TEST_F(ConfigFile, UnreadableFilesGiveDefaultsAndStayUnchanged) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"{}", "warning config.json illeggibile (missing field `root_dir` at line 1 column 2), uso i default\n"},
        {R"({"root_dir":"/r","download_kinds":["STL"]})", "warning config.json illeggibile (unknown variant `STL`"},
        {"{\"root_dir\":\"/r\"", "warning config.json illeggibile (EOF while parsing an object"},
        {"\xEF\xBB\xBF{\"root_dir\":\"/r\"}", "warning config.json illeggibile (expected value"},
        // A name from the file cannot start a line of its own.
        {R"({"root_dir":"/r","download_kinds":["x\nwarning forged"]})",
         "warning config.json illeggibile (unknown variant `x\\nwarning forged`"},
        {"{\"root_dir\":\"/r\xFF\"}", ""},  // not UTF-8: silently
    };
    // Each case writes its text, loads it and checks that the file was not rewritten.
    for (const auto& c : cases) {
        // Clears the previous case's log so each case sees only its own warning.
        log_.str("");
        spit(path_, c.text);
        EXPECT_EQ(load_config(path_, "/d"), default_config("/d")) << c.text;
        EXPECT_EQ(slurp(path_), c.text);
        if (c.logged.empty())
            EXPECT_EQ(log(), "");
        else
            EXPECT_THAT(log(), StartsWith(c.logged));
    }
    // A folder in place of the file reads as no file.
    fs::remove(path_);
    // Opening a folder for reading succeeds, but its stat is not a regular file, so it is read as
    // no file.
    fs::create_directory(path_);
    EXPECT_EQ(load_config(path_, "/d"), default_config("/d"));
}

TEST_F(ConfigFile, FileWithoutVersionIsMigratedOnce) {
    // The version-less file has its listed kinds replaced by all kinds, its version set to 1 and
    // the record saved; the unknown key is dropped, so the file becomes the default text.
    spit(path_, R"({"root_dir":"/home/lab/Mevrano","download_kinds":["pdf"],"unknown":1})");
    Config c = load_config(path_, "/d");
    EXPECT_EQ(c, default_config("/home/lab/Mevrano"));
    EXPECT_EQ(slurp(path_), default_file());
    EXPECT_EQ(log(), "");
    // The second load finds version 1 and changes nothing, so the migration runs only once.
    EXPECT_EQ(load_config(path_, "/d"), c);
}

// Once a version is present, even an empty kinds list or version 7 is kept and the file is not
// rewritten.
TEST_F(ConfigFile, VersionedFilesStayAsRead) {
    for (const char* text : {R"({"root_dir":"/r","download_kinds":[],"config_version":1})",
                             R"({"root_dir":"/r","download_kinds":["pdf"],"config_version":7})"}) {
        spit(path_, text);
        Config c = load_config(path_, "/d");
        EXPECT_EQ(c, *config_from_json(text));
        EXPECT_EQ(slurp(path_), text);
    }
}

TEST_F(ConfigFile, FailedMigrationSaveIsLoggedAndTheFileKept) {
    // A write that fails half way (here: a file-size limit) must leave the old file whole.
    const std::string old_text = R"({"root_dir":"/home/u/Mevrano","download_kinds":["pdf"]})";
    spit(path_, old_text);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A 64-byte size limit is below the migrated text's length, so writing the new file fails;
    // SIGXFSZ is ignored just before, since its default action would end the test process. Both
    // are restored right after the load.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Config c = load_config(path_, "/d");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    // The migrated record is still returned; only its save failed.
    EXPECT_EQ(c, default_config("/home/u/Mevrano"));
    EXPECT_EQ(slurp(path_), old_text);
    EXPECT_THAT(
        log(), StartsWith("warning migrazione config non persistita: errore filesystem: File too large (os error 27)"));
    // Only the settings file remains, so the failed write left no temporary file beside it.
    for (const auto& e : fs::directory_iterator(path_.parent_path())) EXPECT_EQ(e.path(), path_);
}

TEST_F(ConfigFile, ReadOnlyFileIsNotReplaced) {
    // Renaming into place would replace even a read-only file; it must stay as it is.
    const std::string old_text = R"({"root_dir":"/r"})";
    spit(path_, old_text);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Passes only when the defaults carry the file's root, the file is unchanged and the
    // permission failure of the migration save is logged.
    auto check = [&] {
        return load_config(path_, "/d") == default_config("/r") && slurp(path_) == old_text &&
               log().find("migrazione config non persistita: errore filesystem: Permission denied (os error 13)") !=
                   std::string::npos;
    };
    // For a user who is not the superuser, the probe that opens the file for writing is denied and
    // save_config returns before any rename.
    if (geteuid() != 0) {
        EXPECT_TRUE(check()) << log();
        return;
    }
    // The superuser may write any file: check as an ordinary user in a child process.
    fs::permissions(dir_.path(), fs::perms::all);
    fs::permissions(path_.parent_path(), fs::perms::all);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed before the user, because after giving up the superuser's id the
        // group could no longer be changed; exit code 2 tells a failed switch from a failed check.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfigFile, SaveCreatesFoldersAndReportsIo) {
    fs::path nested = dir_ / "a" / "b" / "config.json";
    Config c = default_config("/home/lab/Mevrano");
    // With umask 022, a new file gets 0666 less 022, that is 0644.
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(save_config(nested, c).ok());
    EXPECT_EQ(slurp(nested), default_file());
    // A new file is created as any other file is (0666 less the umask); another account must
    // not be able to change it.
    EXPECT_EQ(fs::status(nested).permissions(), static_cast<fs::perms>(0644));
    // An existing file keeps its own mode, whatever the umask.
    fs::permissions(nested, static_cast<fs::perms>(0600));
    ::umask(0);
    // With umask 0 a fresh create would give 0666, so keeping 0600 shows the existing mode was
    // carried over.
    ASSERT_TRUE(save_config(nested, c).ok());
    EXPECT_EQ(fs::status(nested).permissions(), static_cast<fs::perms>(0600));
    ::umask(old_mask);

    // A regular file where a folder is needed makes the folder creation fail, which is reported as
    // Io.
    spit(dir_ / "file", "x");
    auto blocked = save_config(dir_ / "file" / "config.json", c);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind(), AppError::Kind::Io);
}

TEST_F(ConfigFile, ConcurrentSavesNeverLeaveACutOrMixedFile) {
    std::vector<Config> versions;
    for (int i = 0; i < 4; ++i) {
        // Roots of 200, 400, 600 and 800 repeated letters give the versions different lengths, so
        // a cut file or a mix of two would either fail to parse or match no version.
        Config c =
            default_config("/root/" + std::string(static_cast<size_t>(200 * (i + 1)), static_cast<char>('a' + i)));
        c.poll_interval_min = static_cast<uint64_t>(i);
        versions.push_back(c);
    }
    // Saved before the threads start, so the reader never finds the file absent.
    ASSERT_TRUE(save_config(path_, versions[0]).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, failed_saves{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        // Four writers save 100 times each, all to the same path at once.
        writers.emplace_back([&, i] {
            for (int n = 0; n < 100; ++n)
                if (!save_config(path_, versions[static_cast<size_t>(i)]).ok()) ++failed_saves;
        });
    }
    // Reads until the writers finish; any text that fails to parse or equals no version counts as
    // bad.
    std::thread reader([&] {
        while (!stop) {
            auto r = config_from_json(slurp(path_));
            if (!r.ok() || std::find(versions.begin(), versions.end(), *r) == versions.end()) ++bad;
        }
    });
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(failed_saves.load(), 0);
    // No temporary file is left beside the settings file after all the saves.
    for (const auto& e : fs::directory_iterator(path_.parent_path())) EXPECT_EQ(e.path(), path_);
}

// Runs `check` in a child process that has a second to answer true: a read that waits on a
// FIFO or keeps reading an endless file is ended by the alarm instead of holding the suite.
bool answers_within_a_second(const std::function<bool()>& check) {
    pid_t pid = fork();
    // The alarm's default action ends the child, so a hang gives a status that is not a normal
    // exit and the answer false; a failed fork also answers false.
    if (pid == 0) {
        alarm(1);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConfigFile, OnlyARegularFileUpToOneMebibyteIsRead) {
    // config_version is 1 so that loading never migrates and saves, which would replace the links
    // and FIFO put at the path.
    const std::string settings = R"({"root_dir":"/r","config_version":1})";
    // The padding cases add blanks after the object, which JSON allows, so only the size decides:
    // exactly the bound is read, one byte more is refused.
    const size_t bound = 1024 * 1024;
    fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::path good = dir_ / "good.json";
    spit(good, settings);
    struct Case {
        const char* why;
        std::function<void()> put;
        std::optional<std::string> root;  // none: the defaults
    } cases[] = {
        {"a FIFO would hold the start until a writer came", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); },
         std::nullopt},
        {"a link to a FIFO", [&] { fs::create_symlink(fifo, path_); }, std::nullopt},
        {"a link to an endless device would fill the memory", [&] { fs::create_symlink("/dev/zero", path_); },
         std::nullopt},
        {"a file of 300 MB",
         [&] {
             spit(path_, settings);
             // resize_file extends the file to 300 MB; the size check refuses it before any read.
             fs::resize_file(path_, 300u * 1000 * 1000);
         },
         std::nullopt},
        {"settings padded to one byte past the bound",
         [&] { spit(path_, settings + std::string(bound + 1 - settings.size(), ' ')); }, std::nullopt},
        {"settings padded to the bound are read",
         [&] { spit(path_, settings + std::string(bound - settings.size(), ' ')); }, "/r"},
        {"a link the user put there to a settings file is followed", [&] { fs::create_symlink(good, path_); }, "/r"},
    };
    for (const auto& c : cases) {
        // Removing a link removes the link itself, so the FIFO and /dev/zero survive every case.
        fs::remove(path_);
        c.put();
        std::optional<std::string> root = c.root;
        EXPECT_TRUE(answers_within_a_second([&] {
            Config got = load_config(path_, "/d");
            // No case may log: each refusal here gives the defaults silently, and the settings
            // read need no migration.
            return got == (root ? *config_from_json(settings) : default_config("/d")) && log().empty();
        })) << c.why;
    }
    // Nothing was replaced: the FIFO and the device stay what they were.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// A FIFO at the name is not a regular file to lstat, so no probe open is tried; through a link,
// the canonical target is a FIFO rather than a regular file, so the link's own name is the target.
// Either way the rename puts a regular file at the name.
TEST_F(ConfigFile, SavingOverAFifoOrALinkToOneReplacesTheNameWithoutWaiting) {
    fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Config c = default_config("/home/lab/Mevrano");
    for (bool link : {false, true}) {
        fs::remove(path_);
        if (link)
            fs::create_symlink(fifo, path_);
        else
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        EXPECT_TRUE(answers_within_a_second([&] { return save_config(path_, c).ok(); })) << link;
        // symlink_status looks at the name itself, so a link left in place would fail this check.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path_))) << link;
        EXPECT_EQ(slurp(path_), default_file());
    }
    // The FIFO the link pointed to is left as it was.
    EXPECT_TRUE(fs::is_fifo(fifo));
}
