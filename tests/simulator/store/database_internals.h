// The engine database beneath a Database's stores, for tests and
// benchmarks that write or inspect documents as they stand in the files
// (damaged records, changes cut short, raw scans), and the failures of
// writes and repairs. The program itself only
// reaches the documents through the stores.
//
// Thread-safety: as the engine's.
#pragma once

#include <functional>

#include "engine/engine.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

struct DatabaseInternals {
    static engine::DB& Engine(Database& db) { return db.docs_->Engine(); }
    // As a write of the change under way that failed (call with the account
    // lock held).
    static void FailWrite(Database& db) { db.docs_->FailedUnderLock(); }
    // What repairs the account after a failed write, in place of the store's.
    static void SetRepair(Database& db, std::function<Result<>()> repair) {
        db.docs_->SetRepair(std::move(repair));
    }
};

}  // namespace kelvox::sim
