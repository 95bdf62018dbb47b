// The database directory from the outside: a directory that is not a store
// is refused untouched, a default directory that is not the user's own is
// refused, too few open files are named, a full file system fails requests
// with 503 while the simulator goes on serving, and exit removes only what
// the store made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using kelvox::test::FreeLoopbackPort;
using kelvox::test::ProcessResult;
using kelvox::test::RunProcess;
using kelvox::test::SimulatorProcess;
using kelvox::test::TempDir;

// Every path under root with its kind and size, to compare trees.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto status = fs::symlink_status(e.path());
        entries.push_back(
            e.path().string() + " " + std::to_string(static_cast<int>(status.type())) + " " +
            std::to_string(fs::is_regular_file(status) ? fs::file_size(e.path()) : 0));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

ProcessResult Start(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"-port", std::to_string(FreeLoopbackPort())};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("start");
    return RunProcess(KELVOX_BINARY, all, env);
}

TEST(StoreDirE2E, ForeignDirectoryIsRefusedAndKeepsEveryFile) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        const char* foreign;
    };
    const std::vector<Case> cases = {
        {"a home directory", {"notes.txt", "Documents/report.txt"}, "Documents/report.txt"},
        {"a directory named like a collection",
         {"number_of_partitions", "users/photo.jpg"},
         "users/photo.jpg"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const char* f : c.files) WriteFile(dir.path() / f, "mine");
        const auto before = Tree(dir.path());
        ProcessResult r = Start({"-db", dir.path().string()});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(dir.path().string() + " is not a database directory: it holds " +
                             (dir.path() / c.foreign).string()),
                  std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(Tree(dir.path()), before) << c.what;
    }
}

// The default directory lies in a place every user can write to: it is used
// only when it is the user's own. An explicit -db is the user's choice.
TEST(StoreDirE2E, DefaultDirectoryThatIsNotOwnIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool link;
        const char* error;
    };
    const Case cases[] = {
        {"another user's", 65534, 0700, false, "belongs to another user"},
        {"writable by others", 0, 0777, false, "may be written by other users"},
        {"writable by the group", 0, 0770, false, "may be written by other users"},
        {"a symbolic link", 0, 0700, true, "is not a directory of its own"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path target = tmp.path() / (c.link ? "elsewhere" : "zol_simulator");
        fs::create_directories(target);
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.link) fs::create_directory_symlink(target, tmp.path() / "zol_simulator");
        const auto before = Tree(tmp.path());
        ProcessResult r = Start({}, {"TMPDIR=" + tmp.path().string()});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(Tree(tmp.path()), before) << c.what;
    }
    // The same directory named with -db is used.
    TempDir tmp;
    const fs::path other = tmp.path() / "zol_simulator";
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    SimulatorProcess sim({}, other);
    EXPECT_TRUE(sim.Ready()) << sim.child().Err();
}

TEST(StoreDirE2E, TooFewOpenFilesAreNamedAndNothingIsHalfMade) {
    TempDir dir;
    const fs::path db = kelvox::test::PrepareDatabase(dir.path() / "db");
    const std::string command = "ulimit -n 40 && exec '" + std::string(KELVOX_BINARY) + "' -port " +
                                std::to_string(FreeLoopbackPort()) + " -db '" + db.string() +
                                "' start";
    ProcessResult r = RunProcess("/bin/sh", {"-c", command});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("limit of open files (RLIMIT_NOFILE) is 40"), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(db)) EXPECT_FALSE(e.is_directory()) << e.path();
}

// A full file system (a tmpfs of 4 MiB): requests that must store fail with
// 503, the failure is reported, and the simulator goes on serving.
TEST(StoreDirE2E, FullFileSystemAnswers503AndKeepsServing) {
    TempDir dir;
    const fs::path mount = dir.path() / "small";
    fs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount};
    {
        SimulatorProcess sim({}, kelvox::test::PrepareDatabase(mount / "db"));
        ASSERT_TRUE(sim.Ready()) << sim.child().Err();
        auto token = kelvox::http::Post(sim.Url("/internal/get_stoken"), "text/plain", "");
        ASSERT_TRUE(token);
        auto parsed = kelvox::json::Parse(token->body);
        ASSERT_TRUE(parsed && parsed->is_object()) << token->body;
        const std::string sToken = parsed->as_object().find("sToken")->as_string();
        int registered = 0;
        kelvox::http::Response full{};
        for (int i = 0; i < 5000 && full.status != 503; i++) {
            auto reply =
                kelvox::http::Post(sim.Url("/registerZOLUserSrv"), "application/json",
                                   "{\"sToken\": \"" + sToken + "\", \"clientUserIdStr\": \"user-" +
                                       std::to_string(i) + "\"}");
            ASSERT_TRUE(reply);
            if (reply->status == 200) registered++;
            full = *reply;
        }
        ASSERT_EQ(full.status, 503) << "no failure after " << registered << " registrations";
        EXPECT_EQ(full.body, "\"Error adding data\"");
        EXPECT_GT(registered, 0);
        EXPECT_TRUE(kelvox::test::WaitUntil([&] {
            return sim.child().Err().find("no space") != std::string::npos;
        })) << sim.child().Err();
        // Still serving: replies that need no new space, and the process runs.
        auto unknown = kelvox::http::Post(sim.Url("/nosuchpath"), "text/plain", "");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->status, 404);
        auto again = kelvox::http::Post(sim.Url("/internal/get_stoken"), "text/plain", "");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        EXPECT_FALSE(sim.child().Wait(std::chrono::milliseconds(0)).has_value());
        EXPECT_EQ(sim.child().Stop(SIGINT).value_or(-1000), 0);
    }
}

// The directory is made owner-only, and exit removes only what the store
// made: files the user put in it meanwhile stay, with the directories that
// hold them.
TEST(StoreDirE2E, ExitRemovesOnlyTheStoresFiles) {
    TempDir dir;
    const fs::path db = dir.path() / "new" / "db";
    SimulatorProcess sim({}, db);
    ASSERT_TRUE(sim.Ready()) << sim.child().Err();
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_all);
    WriteFile(db / "notes.txt", "mine");
    WriteFile(db / "users" / "mine.txt", "mine");
    EXPECT_EQ(sim.child().Stop(SIGINT).value_or(-1000), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(db))
        left.push_back(fs::relative(e.path(), db).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "users", "users/mine.txt"}));
}

}  // namespace
