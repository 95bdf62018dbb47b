// The engine database beneath a Database's stores, for tests and
// benchmarks that write or inspect documents as they stand in the files
// (damaged records, changes cut short, raw scans). The program itself only
// reaches the documents through the stores.
//
// Thread-safety: as the engine's.
#pragma once

#include "engine/engine.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

struct DatabaseInternals {
    static engine::DB& Engine(Database& db) { return db.docs_->Engine(); }
};

}  // namespace kelvox::sim
