// A check that the account is in step, for tests that make changes fail part
// way: every license record has its journal copy and every copy its record,
// the asset totals count the licenses, and each user's list holds exactly
// the licenses that name the user.
//
// Used by the partial-failure tests of the store, the schedules and the API
// operations; call from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "simulator/store/database.h"
#include "simulator/store/database_internals.h"

namespace kelvox::test {

inline std::int64_t StoredDocuments(sim::Database& db, const std::string& col) {
    std::int64_t n = 0;
    sim::DatabaseInternals::Engine(db).Use(col)->ForEachDoc(
        [&](std::int64_t, std::string_view) { return ++n, true; });
    return n;
}

inline void ExpectAccountConsistent(sim::Database& db, const std::string& when) {
    auto licenses = db.Licenses().Find({});
    ASSERT_TRUE(licenses) << licenses.error();
    auto journal =
        db.Licenses().ChangedBetween(0, std::numeric_limits<std::int64_t>::max() / 2, {});
    ASSERT_TRUE(journal) << journal.error();
    std::set<std::int64_t> copies;
    for (const sim::License& copy : *journal) copies.insert(copy.id);
    std::set<std::int64_t> referenced;
    for (const sim::License& license : *licenses) referenced.insert(license.Mod_id);
    EXPECT_EQ(copies, referenced) << when << ": journal copies and records";
    EXPECT_EQ(StoredDocuments(db, "license_changes"), StoredDocuments(db, "licenses")) << when;

    auto assets = db.Assets().All();
    ASSERT_TRUE(assets) << assets.error();
    std::int64_t total = 0;
    for (const sim::Asset& asset : *assets) total += asset.TotalCount;
    EXPECT_EQ(total, static_cast<std::int64_t>(licenses->size())) << when << ": asset totals";

    std::map<std::int64_t, std::set<std::int64_t>> held;
    for (const sim::License& license : *licenses)
        if (license.UserId != 0) held[license.UserId].insert(license.LicenseId);
    auto users = db.Users().Find({});
    ASSERT_TRUE(users) << users.error();
    for (const sim::User& user : *users) {
        std::set<std::int64_t> listed;
        for (const sim::License& entry : user.Licenses) listed.insert(entry.LicenseId);
        EXPECT_EQ(listed, held[user.UserId]) << when << ": list of user " << user.UserId;
    }
}

}  // namespace kelvox::test
