// Builds a large store for bench/run_scale.sh through the record store (no
// HTTP): licenses inserted as the insertion schedules insert them (500
// adamIds, pricing "STDQ" or "PLUS", every fifth held by a user), users
// registered, then a number of license changes (each license given to a
// device, its journal copy dated later). The store's clock is a manual one
// that starts an hour before now: the inserts are dated at its start, the
// changes 100 seconds later.
//
// Prints, one per line, "key value": the seconds each step took, and
// "smt_token", a since-modified token accepted by every process (its
// process number is the wildcard) whose time lies between the inserts and
// the changes, so that a listing with it lists exactly the changed licenses.
//
// Usage: bench_scale_store --dir PATH [--licenses N] [--users U] [--changes C]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clock/clock.h"
#include "license_records.h"
#include "simulator/api/paging_token.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/random.h"
#include "simulator/store/database.h"

namespace {

using namespace kelvox;

struct Options {
    std::string dir;
    std::int64_t licenses = 1'000'000;
    std::int64_t users = 100'000;
    std::int64_t changes = 100'000;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0)
            options.dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--licenses") == 0)
            options.licenses = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--users") == 0)
            options.users = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--changes") == 0)
            options.changes = std::atoll(argv[i + 1]);
    }
    return options;
}

constexpr std::int64_t kBatch = 1000;

// The ids of the records made, drawn as the simulator draws them.
sim::Random& Ids() {
    static sim::Random random;
    return random;
}

// Inserts the licenses in batches; keeps the first `keep` for the changes.
bool InsertLicenses(sim::Database& db, std::int64_t count, std::int64_t keep,
                    std::vector<sim::License>& kept) {
    for (std::int64_t done = 0; done < count; done += kBatch) {
        std::vector<sim::License> batch;
        for (std::int64_t n = done; n < std::min(done + kBatch, count); ++n)
            batch.push_back(bench::LicenseRecord(n, Ids()));
        if (auto ok = db.Licenses().InsertLicenses(batch); !ok) {
            fmt::print(stderr, "license insert failed: {}\n", ok.error());
            return false;
        }
        for (auto& license : batch)
            if (static_cast<std::int64_t>(kept.size()) < keep) kept.push_back(std::move(license));
    }
    return true;
}

bool AddUsers(sim::Database& db, std::int64_t count) {
    for (std::int64_t done = 0; done < count; done += kBatch) {
        std::vector<sim::User> batch;
        for (std::int64_t n = done; n < std::min(done + kBatch, count); ++n) {
            sim::User user;
            user.UserId = Ids().RandomNumber();
            user.ClientUserIdStr = fmt::format("scale-user-{}", n);
            user.Email = fmt::format("scale-user-{}@example.com", n);
            user.Status = "Registered";
            batch.push_back(std::move(user));
        }
        if (auto ok = db.Users().AddUser(batch); !ok) {
            fmt::print(stderr, "user insert failed: {}\n", ok.error());
            return false;
        }
    }
    return true;
}

// Gives each license a device: one write of the license and its journal copy.
bool Change(sim::Database& db, std::vector<sim::License>& licenses) {
    for (std::size_t done = 0; done < licenses.size(); done += kBatch) {
        const std::size_t end = std::min(licenses.size(), done + kBatch);
        std::vector<sim::License> batch(licenses.begin() + done, licenses.begin() + end);
        for (auto& license : batch)
            license.SerialNumber = fmt::format("device-{}", license.id % 997);
        if (auto ok = db.Licenses().UpdateZOLLicenses(batch); !ok) {
            fmt::print(stderr, "license update failed: {}\n", ok.error());
            return false;
        }
    }
    return true;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (options.dir.empty()) {
        fmt::print(stderr,
                   "usage: bench_scale_store --dir PATH [--licenses N] [--users U] "
                   "[--changes C]\n");
        return 2;
    }
    sim::OutputStream::StandardOutput().ShowDebugLines(false);
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
    Clock clock{std::chrono::time_point_cast<std::chrono::seconds>(start)};
    const std::int64_t inserted_at = clock.NowSeconds();

    auto store = sim::OpenDatabase(options.dir, false, &clock);
    if (!store) {
        fmt::print(stderr, "cannot open the store: {}\n", store.error());
        return 1;
    }
    sim::Database& db = **store;
    std::vector<sim::License> to_change;
    auto step = std::chrono::steady_clock::now();
    if (!InsertLicenses(db, options.licenses, options.changes, to_change)) return 1;
    fmt::print("licenses_seconds {:.1f}\n", Seconds(step));
    step = std::chrono::steady_clock::now();
    if (!AddUsers(db, options.users)) return 1;
    fmt::print("users_seconds {:.1f}\n", Seconds(step));
    clock.Advance(std::chrono::seconds(100));
    step = std::chrono::steady_clock::now();
    if (!Change(db, to_change)) return 1;
    fmt::print("changes_seconds {:.1f}\n", Seconds(step));
    if (auto synced = db.Sync(); !synced) fmt::print(stderr, "sync failed: {}\n", synced.error());
    constexpr std::int64_t kAnyProcess = std::numeric_limits<std::int64_t>::max();
    fmt::print("smt_token {}\n",
               sim::encodeLicenseSMTToken({inserted_at + 50, 0, "", kAnyProcess}));
    return 0;
}
