// Runs one workload against the document engine and against SQLite and
// prints both rates and their ratio per step.
//
// The workload, the same on both sides and in this order:
//   insert  N license documents, one operation each, five indexed members
//           (licenseId, adamId, userId, pricingParam, mod_timestamp)
//   lookup  equality lookup by licenseId, reading the matching documents
//           (on the engine as the record store looks up: EvalLookup, taking
//           the documents it read to check them)
//   update  rewrite of a document with a new userId (an indexed member)
//   range   the documents whose mod_timestamp text is one of 60 consecutive
//           integers, read
//   scan    every stored document, as raw JSON text
// Both sides start from and return the same JSON values: the engine gets and
// gives json::Value documents; SQLite gets the compact JSON text of the same
// values and its results are parsed back into json::Value. SQLite runs in WAL
// mode with synchronous=OFF, one prepared statement per operation (each its
// own transaction), the documents in a TEXT column and one expression index
// on json_extract() per indexed member.
//
// Usage: bench_engine [--docs N] [--runs R] [--dir PATH] [--only engine|sqlite]
// Each run uses fresh databases in a temporary directory under PATH (default
// $TMPDIR or /tmp), removed afterwards. With several runs the medians follow.
// --only runs one side (for profiling it) and prints no comparison.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "json/json.h"
#include "json/value.h"
#include "license_docs.h"

namespace {

using kelvox::json::Array;
using kelvox::json::Object;
using kelvox::json::Value;
namespace engine = kelvox::engine;
namespace fs = std::filesystem;

using kelvox::bench::kTimestampBase;
using kelvox::bench::MakeLicenses;
constexpr int kRangeWidth = 60;
const std::vector<std::string> kIndexed = {"licenseId", "adamId", "userId", "pricingParam",
                                           "mod_timestamp"};

struct Options {
    std::int64_t docs = 100'000;
    int runs = 1;
    std::string dir;
    std::string only;  // "engine", "sqlite" or empty for both
};

// How many operations of each kind one run performs.
struct Plan {
    std::vector<std::size_t> lookups;  // document numbers whose licenseId is looked up
    std::vector<std::size_t> updates;  // document numbers rewritten
    std::vector<std::int64_t> ranges;  // first timestamps of the ranges
    std::vector<std::int64_t> newUserIds;
    int scans = 5;
};

// One step's outcome on one side: operations per second and a check value
// (documents seen) that both sides must agree on.
struct Figure {
    double opsPerSec = 0;
    std::int64_t docsSeen = 0;
};

struct Figures {
    Figure insert, lookup, update, range, scan;
};

[[noreturn]] void Fail(const std::string& what) {
    fmt::print(stderr, "bench_engine: {}\n", what);
    std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Times fn, which performs `ops` operations and returns the documents it saw.
Figure Measure(std::size_t ops, const std::function<std::int64_t()>& fn) {
    auto start = std::chrono::steady_clock::now();
    std::int64_t seen = fn();
    double secs = Seconds(start);
    return Figure{static_cast<double>(ops) / secs, seen};
}

// ---- Documents --------------------------------------------------------------

void SetUserId(Value& doc, std::int64_t userId) {
    *doc.as_object().find("userId") = Value(userId);
}

double LicenseIdOf(const Value& doc) {
    return doc.as_object().find("licenseId")->as_number();
}

Plan MakePlan(std::int64_t docs) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> doc(0, static_cast<std::size_t>(docs) - 1);
    std::uniform_int_distribution<std::int64_t> user(1, 20'000);
    std::uniform_int_distribution<std::int64_t> ts(kTimestampBase,
                                                   kTimestampBase + docs / 2 - kRangeWidth);
    Plan plan;
    for (int i = 0; i < 20'000; ++i) plan.lookups.push_back(doc(rng));
    for (int i = 0; i < 20'000; ++i) {
        plan.updates.push_back(doc(rng));
        plan.newUserIds.push_back(user(rng));
    }
    for (int i = 0; i < 2'000; ++i) plan.ranges.push_back(ts(rng));
    return plan;
}

// ---- Engine -----------------------------------------------------------------

// The range query of the workload, as the record store writes it.
Value RangeQuery(const std::string& member, std::int64_t from, std::int64_t to) {
    Object q;
    q.set("in", Array{Value(member)});
    q.set("int-from", from);
    q.set("int-to", to);
    return Value(std::move(q));
}

// Evaluates the query and reads every selected document.
std::int64_t QueryAndRead(engine::Col& col, const Value& query) {
    engine::IdSet ids;
    if (auto st = engine::EvalQuery(query, col, ids); !st) Fail(st.error());
    std::int64_t read = 0;
    for (std::int64_t id : ids) {
        auto doc = col.Read(id);
        if (!doc) Fail(doc.error());
        read += doc->is_object() ? 1 : 0;
    }
    return read;
}

// An equality lookup as the record store makes it: the documents the lookup
// read to check them are taken from it instead of being read again.
std::int64_t LookupAndRead(engine::Col& col, std::string_view member, double value) {
    engine::IdSet ids;
    engine::CheckedDocs checked;
    if (auto st = engine::EvalLookup(member, Value(value), 0, col, ids, &checked); !st)
        Fail(st.error());
    std::int64_t read = 0;
    for (std::int64_t id : ids) {
        auto doc = checked.take(id);
        if (!doc) {
            auto again = col.Read(id);
            if (!again) Fail(again.error());
            doc = std::move(*again);
        }
        read += doc->is_object() ? 1 : 0;
    }
    return read;
}

std::shared_ptr<engine::Col> OpenEngineCol(engine::DB& db) {
    if (auto st = db.Create("licenses"); !st) Fail(st.error());
    auto col = db.Use("licenses");
    for (const auto& member : kIndexed)
        if (auto st = col->Index({member}); !st) Fail(st.error());
    return col;
}

Figures RunEngine(const std::string& dir, std::vector<Value> docs, const Plan& plan) {
    auto db = engine::DB::OpenDB(dir);
    if (!db) Fail(db.error());
    auto col = OpenEngineCol(**db);
    std::vector<std::int64_t> ids(docs.size());
    Figures f;
    f.insert = Measure(docs.size(), [&] {
        for (std::size_t i = 0; i < docs.size(); ++i) {
            auto id = col->Insert(docs[i]);
            if (!id) Fail(id.error());
            ids[i] = *id;
        }
        return static_cast<std::int64_t>(docs.size());
    });
    f.lookup = Measure(plan.lookups.size(), [&] {
        std::int64_t seen = 0;
        for (std::size_t i : plan.lookups)
            seen += LookupAndRead(*col, "licenseId", LicenseIdOf(docs[i]));
        return seen;
    });
    f.update = Measure(plan.updates.size(), [&] {
        for (std::size_t k = 0; k < plan.updates.size(); ++k) {
            std::size_t i = plan.updates[k];
            SetUserId(docs[i], plan.newUserIds[k]);
            if (auto st = col->Update(ids[i], docs[i]); !st) Fail(st.error());
        }
        return static_cast<std::int64_t>(plan.updates.size());
    });
    f.range = Measure(plan.ranges.size(), [&] {
        std::int64_t seen = 0;
        for (std::int64_t from : plan.ranges)
            seen += QueryAndRead(*col, RangeQuery("mod_timestamp", from, from + kRangeWidth - 1));
        return seen;
    });
    f.scan = Measure(static_cast<std::size_t>(plan.scans), [&] {
        std::int64_t seen = 0;
        for (int s = 0; s < plan.scans; ++s)
            col->ForEachDoc([&](std::int64_t, std::string_view bytes) {
                seen += bytes.empty() ? 0 : 1;
                return true;
            });
        return seen;
    });
    if (auto st = (*db)->Close(); !st) Fail(st.error());
    return f;
}

// ---- SQLite -----------------------------------------------------------------

class Sqlite {
public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            Fail(fmt::format("{}: {}", sql, msg));
        }
    }
    sqlite3_stmt* Prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
            SQLITE_OK)
            Fail(fmt::format("{}: {}", sql, sqlite3_errmsg(db_)));
        stmts_.push_back(s);
        return s;
    }
    // Runs a statement that returns no rows, then resets it.
    void Run(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
        sqlite3_reset(s);
    }
    std::int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> stmts_;
};

void BindText(sqlite3_stmt* s, int at, const std::string& text) {
    sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps through the rows (id, doc) of a bound query, parsing every document;
// resets the statement.
std::int64_t ReadRows(sqlite3_stmt* s) {
    std::int64_t read = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        auto doc = kelvox::json::Parse(std::string_view(text, sqlite3_column_bytes(s, 1)));
        if (!doc) Fail(doc.error());
        read += doc->is_object() ? 1 : 0;
    }
    sqlite3_reset(s);
    return read;
}

std::string JsonPath(const std::string& member) {
    return fmt::format("'$.{}'", member);
}

void CreateSqliteSchema(Sqlite& db) {
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("CREATE TABLE licenses (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
    for (const auto& m : kIndexed)
        db.Exec(fmt::format("CREATE INDEX licenses_{0} ON licenses (json_extract(doc, {1}))", m,
                            JsonPath(m)));
}

std::string RangeSql() {
    std::string sql = fmt::format("SELECT id, doc FROM licenses WHERE json_extract(doc, {}) IN (",
                                  JsonPath("mod_timestamp"));
    for (int i = 1; i <= kRangeWidth; ++i) sql += fmt::format("{}?{}", i > 1 ? "," : "", i);
    return sql + ")";
}

Figures RunSqlite(const std::string& path, std::vector<Value> docs, const Plan& plan) {
    Sqlite db(path);
    CreateSqliteSchema(db);
    sqlite3_stmt* insert = db.Prepare("INSERT INTO licenses (doc) VALUES (?1)");
    sqlite3_stmt* lookup = db.Prepare(fmt::format(
        "SELECT id, doc FROM licenses WHERE json_extract(doc, {}) = ?1", JsonPath("licenseId")));
    sqlite3_stmt* update = db.Prepare("UPDATE licenses SET doc = ?1 WHERE id = ?2");
    sqlite3_stmt* range = db.Prepare(RangeSql());
    sqlite3_stmt* scan = db.Prepare("SELECT id, doc FROM licenses");
    std::vector<std::int64_t> ids(docs.size());
    Figures f;
    f.insert = Measure(docs.size(), [&] {
        for (std::size_t i = 0; i < docs.size(); ++i) {
            BindText(insert, 1, kelvox::json::Write(docs[i]));
            db.Run(insert);
            ids[i] = db.LastRowId();
        }
        return static_cast<std::int64_t>(docs.size());
    });
    f.lookup = Measure(plan.lookups.size(), [&] {
        std::int64_t seen = 0;
        for (std::size_t i : plan.lookups) {
            sqlite3_bind_double(lookup, 1, LicenseIdOf(docs[i]));
            seen += ReadRows(lookup);
        }
        return seen;
    });
    f.update = Measure(plan.updates.size(), [&] {
        for (std::size_t k = 0; k < plan.updates.size(); ++k) {
            std::size_t i = plan.updates[k];
            SetUserId(docs[i], plan.newUserIds[k]);
            BindText(update, 1, kelvox::json::Write(docs[i]));
            sqlite3_bind_int64(update, 2, ids[i]);
            db.Run(update);
        }
        return static_cast<std::int64_t>(plan.updates.size());
    });
    f.range = Measure(plan.ranges.size(), [&] {
        std::int64_t seen = 0;
        for (std::int64_t from : plan.ranges) {
            for (int k = 0; k < kRangeWidth; ++k)
                BindText(range, k + 1, fmt::format("{}", from + k));
            seen += ReadRows(range);
        }
        return seen;
    });
    f.scan = Measure(static_cast<std::size_t>(plan.scans), [&] {
        std::int64_t seen = 0;
        for (int s = 0; s < plan.scans; ++s) {
            while (sqlite3_step(scan) == SQLITE_ROW) seen += sqlite3_column_bytes(scan, 1) > 0;
            sqlite3_reset(scan);
        }
        return seen;
    });
    return f;
}

// ---- Report -----------------------------------------------------------------

struct Step {
    const char* name;
    const char* unit;
    Figure Figures::*field;
    double goal;  // minimum engine/SQLite ratio, 0 when none
};

const Step kSteps[] = {
    {"insert", "docs/s", &Figures::insert, 3},    {"lookup", "lookups/s", &Figures::lookup, 4},
    {"update", "updates/s", &Figures::update, 0}, {"range60", "queries/s", &Figures::range, 3},
    {"scan", "scans/s", &Figures::scan, 0},
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintHeader(const std::string& title) {
    fmt::print("{}\n{:<9} {:>14} {:>14} {:>10}  {:<10} {}\n", title, "step", "engine", "sqlite",
               "ratio", "unit", "goal");
}

void PrintRow(const Step& step, double engineRate, double sqliteRate, double ratio) {
    std::string goal;
    if (step.goal > 0)
        goal = fmt::format(">= {}x {}", step.goal, ratio >= step.goal ? "met" : "MISSED");
    fmt::print("{:<9} {:>14.1f} {:>14.1f} {:>9.2f}x  {:<10} {}\n", step.name, engineRate,
               sqliteRate, ratio, step.unit, goal);
}

void PrintRun(int run, const Figures& e, const Figures& s) {
    PrintHeader(fmt::format("run {}", run));
    for (const Step& step : kSteps) {
        const double er = (e.*step.field).opsPerSec, sr = (s.*step.field).opsPerSec;
        PrintRow(step, er, sr, er / sr);
        if ((e.*step.field).docsSeen != (s.*step.field).docsSeen)
            fmt::print("  WARNING: {} saw {} documents in the engine, {} in SQLite\n", step.name,
                       (e.*step.field).docsSeen, (s.*step.field).docsSeen);
    }
    std::fflush(stdout);
}

void PrintSide(int run, const std::string& side, const Figures& f) {
    fmt::print("run {}, {} only\n", run, side);
    for (const Step& step : kSteps)
        fmt::print("{:<9} {:>14.1f}  {}\n", step.name, (f.*step.field).opsPerSec, step.unit);
    std::fflush(stdout);
}

// Medians of each side's rates, and the median of the runs' ratios (each
// run's two sides ran back to back, so its ratio suffers less from load
// that other programs put on the machine).
void PrintMedians(const std::vector<Figures>& e, const std::vector<Figures>& s) {
    PrintHeader(fmt::format("median of {} runs (ratio: median of the runs' ratios)", e.size()));
    for (const Step& step : kSteps) {
        std::vector<double> er, sr, ratios;
        for (std::size_t i = 0; i < e.size(); ++i) {
            er.push_back((e[i].*step.field).opsPerSec);
            sr.push_back((s[i].*step.field).opsPerSec);
            ratios.push_back(er.back() / sr.back());
        }
        PrintRow(step, Median(er), Median(sr), Median(ratios));
    }
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    if (const char* tmp = std::getenv("TMPDIR")) o.dir = tmp;
    if (o.dir.empty()) o.dir = "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            Fail("usage: bench_engine [--docs N] [--runs R] [--dir PATH] [--only engine|sqlite]");
        std::string val = argv[++i];
        if (arg == "--docs")
            o.docs = std::stoll(val);
        else if (arg == "--runs")
            o.runs = std::stoi(val);
        else if (arg == "--dir")
            o.dir = val;
        else if (arg == "--only" && (val == "engine" || val == "sqlite"))
            o.only = val;
        else
            Fail("unknown option " + arg);
    }
    if (o.docs < 2 * kRangeWidth || o.runs < 1) Fail("need --docs >= 120 and --runs >= 1");
    return o;
}

std::string MakeTempDir(const std::string& parent) {
    std::string templ = parent + "/kelvox-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Fail("cannot create a directory under " + parent);
    return templ;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    const std::vector<Value> docs = MakeLicenses(opt.docs);
    const Plan plan = MakePlan(opt.docs);
    fmt::print("{} documents, {} lookups, {} updates, {} ranges of {} values, {} scans; {} CPUs\n",
               opt.docs, plan.lookups.size(), plan.updates.size(), plan.ranges.size(), kRangeWidth,
               plan.scans, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<Figures> engineRuns, sqliteRuns;
    for (int run = 1; run <= opt.runs; ++run) {
        const std::string dir = MakeTempDir(opt.dir);
        if (opt.only != "sqlite") engineRuns.push_back(RunEngine(dir + "/engine", docs, plan));
        if (opt.only != "engine") sqliteRuns.push_back(RunSqlite(dir + "/sqlite.db", docs, plan));
        fs::remove_all(dir);
        if (opt.only.empty())
            PrintRun(run, engineRuns.back(), sqliteRuns.back());
        else
            PrintSide(run, opt.only, opt.only == "engine" ? engineRuns.back() : sqliteRuns.back());
    }
    if (opt.runs > 1 && opt.only.empty()) PrintMedians(engineRuns, sqliteRuns);
    return 0;
}
