// The record store of the store, API and server tests: one Database per test
// suite, opened in SetUpTestSuite on a temporary directory whose
// "number_of_partitions" file says 1 (one set of files per collection, the
// cheapest layout to create), and emptied with Database::Wipe before each
// test that does not get it new. A test may close, reopen or remove the store, or hand it to a
// Server: the next SetUp builds a new one when the suite's store is not intact.
//
// Used as the base of the fixtures under tests/simulator that need a store.
// The suite's members belong to the test thread; the Database itself is as
// thread-safe as any.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "simulator/store/database.h"
#include "simulator/store/database_internals.h"
#include "temp_dir.h"

namespace kelvox::test {

class StoreSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        suite_dir_ = std::make_unique<TempDir>();
        Rebuild();
    }
    static void TearDownTestSuite() {
        store_.reset();
        suite_dir_.reset();
    }

protected:
    // An empty store with every collection and its indexes, on the clock of
    // the system.
    void SetUp() override {
        if (!Intact()) Rebuild();
        ASSERT_NE(store_, nullptr);
        store_->SetClock(nullptr);
        // A wipe scans every collection; a store just built is empty already.
        if (!fresh_) store_->Wipe();
        fresh_ = false;
    }

    static sim::Database& Store() { return *store_; }
    // The database directory the store is open on.
    static std::string StorePath() { return (suite_dir_->path() / "db").string(); }
    // Hands the store to an owner for this test (a Server's `db`); it comes
    // back through ReturnStore, or is rebuilt by the next SetUp.
    static std::unique_ptr<sim::Database> TakeStore() { return std::move(store_); }
    static void ReturnStore(std::unique_ptr<sim::Database> store) { store_ = std::move(store); }
    // Closes the store and opens its directory again; the documents stay.
    static void ReopenStore() {
        store_.reset();
        store_ = Open();
    }

private:
    // The store is open on its directory and holds exactly the store's
    // collections.
    static bool Intact() {
        if (!store_ || !std::filesystem::exists(StorePath() + "/number_of_partitions"))
            return false;
        std::vector<std::string> names = sim::DatabaseInternals::Engine(*store_).AllCols();
        std::sort(names.begin(), names.end());
        std::vector<std::string> wanted;
        for (const auto& [name, indexes] : sim::DB_COLLECTIONS) wanted.push_back(name);
        return names == wanted;
    }
    // A new store on an empty directory holding the partition count only.
    static void Rebuild() {
        store_.reset();
        if (suite_dir_->path().empty()) {
            ADD_FAILURE() << "cannot make a temporary directory for the test store";
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(StorePath(), ignored);
        std::filesystem::create_directories(StorePath());
        std::ofstream(StorePath() + "/number_of_partitions") << 1;
        store_ = Open();
        fresh_ = true;
    }
    static std::unique_ptr<sim::Database> Open() {
        auto store = sim::OpenDatabase(StorePath());
        if (!store) {
            ADD_FAILURE() << "cannot open the test store: " << store.error();
            return nullptr;
        }
        return std::move(*store);
    }

    inline static std::unique_ptr<TempDir> suite_dir_;
    inline static std::unique_ptr<sim::Database> store_;
    // True from a rebuild until the first test has the store.
    inline static bool fresh_ = false;
};

}  // namespace kelvox::test
