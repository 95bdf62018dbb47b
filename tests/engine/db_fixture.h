// Shared fixture of the database tests: a fresh temporary database directory
// with a chosen number of partitions, removed afterwards, opened on a manual
// clock (the periodic sync runs when a test moves it). Tests that look inside
// a collection reach its engine side with Impl.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "clock/clock.h"
#include "engine/db/col.h"
#include "engine/engine.h"
#include "json/json.h"

namespace kelvox::engine::testing {

inline json::Value J(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

inline std::string MakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvox-db-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
}

inline ColImpl& Impl(Col& col) {
    return static_cast<ColImpl&>(col);
}

inline void WriteText(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class DBTest : public ::testing::Test {
protected:
    // Number of partitions of the database the fixture opens.
    virtual std::int64_t Partitions() const { return 4; }

    void SetUp() override {
        root_ = MakeTempDir();
        path_ = root_ + "/db";
        std::filesystem::create_directories(path_);
        WriteText(path_ + "/number_of_partitions", std::to_string(Partitions()));
        Reopen();
    }

    void TearDown() override {
        if (db_) {
            EXPECT_TRUE(db_->Close().has_value());
        }
        db_.reset();
        std::filesystem::remove_all(root_);
    }

    void Reopen() {
        if (db_) {
            ASSERT_TRUE(db_->Close().has_value());
        }
        db_.reset();
        auto db = DB::OpenDB(path_, {.env = env_, .clock = &clock_});
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = std::move(*db);
    }

    // Creates a collection with indexes on the given one-segment paths.
    std::shared_ptr<Col> MakeCol(const std::string& name,
                                 std::initializer_list<const char*> indexes = {}) {
        auto st = db_->Create(name);
        EXPECT_TRUE(st.has_value()) << st.error();
        auto col = db_->Use(name);
        for (const char* index : indexes) {
            auto ist = col->Index(Path{index});
            EXPECT_TRUE(ist.has_value()) << ist.error();
        }
        return col;
    }

    std::int64_t Insert(Col& col, std::string_view doc) {
        auto id = col.Insert(J(doc));
        EXPECT_TRUE(id.has_value()) << id.error();
        return id.value_or(-1);
    }

    IdSet Query(Col& col, std::string_view query) {
        IdSet result;
        auto st = EvalQuery(J(query), col, result);
        EXPECT_TRUE(st.has_value()) << query << ": " << st.error();
        return result;
    }

    std::string QueryError(Col& col, std::string_view query) {
        IdSet result;
        auto st = EvalQuery(J(query), col, result);
        return st ? std::string("(no error)") : st.error();
    }

    std::string root_;
    std::string path_;
    // The environment of the database; nullptr: the system's.
    Env* env_ = nullptr;
    Clock clock_{SysTime{}};
    std::unique_ptr<DB> db_;
};

}  // namespace kelvox::engine::testing
