#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "simulator/scripting/configuration.h"
#include "simulator/server/ready_file.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

TEST(ReadyFileTest, WrittenWholeAndReadBack) {
    test::TempDir dir;
    const std::string path = (dir.path() / "ready.json").string();
    ASSERT_TRUE(WriteReadyFile(path, {.Port = 40123, .Pid = 77, .Db = "/tmp/a \"b\""}));
    EXPECT_EQ(*ReadFileText(path), "{\"port\":40123,\"pid\":77,\"db\":\"/tmp/a \\\"b\\\"\"}\n");
    auto read = ReadReadyFile(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->Port, 40123);
    EXPECT_EQ(read->Pid, 77);
    EXPECT_EQ(read->Db, "/tmp/a \"b\"");
    // Written again over the old one; no temporary file stays beside it.
    ASSERT_TRUE(WriteReadyFile(path, {.Port = 1, .Pid = 2, .Db = "d"}));
    EXPECT_EQ(ReadReadyFile(path)->Port, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReadyFileTest, FailuresNameTheFile) {
    test::TempDir dir;
    const std::string missing_dir = (dir.path() / "no" / "ready.json").string();
    auto written = WriteReadyFile(missing_dir, {.Port = 1, .Pid = 2, .Db = "d"});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find(missing_dir), std::string::npos) << written.error();

    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c : {Case{"{\"pid\": 3}", "no port"}, Case{"{\"port\": 70000}", "no port"},
                          Case{"[1]", ""}, Case{"{", ""}}) {
        const std::string path = (dir.path() / "bad.json").string();
        std::ofstream(path) << c.text;
        auto read = ReadReadyFile(path);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(path), std::string::npos) << read.error();
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
    auto missing = ReadReadyFile(missing_dir);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(missing_dir), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kelvox::sim
