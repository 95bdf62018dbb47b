// Times one full page of the license listing against raw scans of the same
// license documents, in one process and one store.
//
// Setup: a fresh store in a temporary directory holding N licenses (default
// 100,000) inserted through the store as the insertion schedules do: 500
// adamIds, pricing "STDQ" or "PLUS", every fifth license held by a user.
// Then, R times each (default 9), in this order:
//   page      handleGetZOLLicenses with no filter and no token (the first
//             page: the document numbers of every license from the index,
//             sorted, then the page's 600 licenses read and converted), and
//             the JSON text of its reply
//   ids       the page's first step alone: the sorted document numbers of
//             every license (Database::GetLicenseIdsForListing)
//   readall   every license read and converted (Database::GetAllLicenses),
//             the cost of a listing that reads all it selects
//   rawscan   every document of "licenses" visited as raw JSON text
//             (Col::ForEachDoc), its bytes summed
//   parsescan every document of "licenses" visited and parsed into a
//             json::Value
// and prints the median of each and the ratios page/rawscan,
// page/parsescan and readall/page.
//
// Usage: bench_licenses [--licenses N] [--runs R] [--dir PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "license_records.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/random.h"
#include "simulator/common/settings.h"
#include "simulator/server/server.h"
#include "simulator/store/database_internals.h"

namespace {

using namespace kelvox;
namespace fs = std::filesystem;

struct Options {
    std::int64_t licenses = 100'000;
    int runs = 9;
    std::string dir;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--licenses") == 0)
            options.licenses = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            options.runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--dir") == 0)
            options.dir = argv[i + 1];
    }
    if (options.dir.empty()) options.dir = fs::temp_directory_path().string();
    return options;
}

// Inserts `count` licenses in batches of one adamId each.
bool Seed(sim::Database& db, std::int64_t count) {
    constexpr std::int64_t kBatch = 1000;
    sim::Random random;
    for (std::int64_t done = 0; done < count; done += kBatch) {
        std::vector<sim::License> batch(std::min(kBatch, count - done));
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i] = bench::LicenseRecord(done + static_cast<std::int64_t>(i), random);
        if (auto ok = db.Licenses().InsertLicenses(batch); !ok) {
            fmt::print(stderr, "insert failed: {}\n", ok.error());
            return false;
        }
    }
    return true;
}

double Seconds(const std::function<void()>& step) {
    auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    sim::OutputStream::StandardOutput().ShowDebugLines(false);
    const fs::path dir =
        fs::path(options.dir) / fmt::format("kelvox_bench_licenses_{}", ::getpid());
    fs::remove_all(dir);

    int status = 0;
    {
        auto store = sim::OpenDatabase(dir.string());
        if (!store) {
            fmt::print(stderr, "cannot open the store: {}\n", store.error());
            return 1;
        }
        sim::Server server;
        server.db = std::move(*store);
        server.configuration.store(sim::NewConfiguration(std::chrono::system_clock::now()));
        const std::string token = server.GetConfiguration()->token->text;

        const double seed_seconds =
            Seconds([&] { status = Seed(*server.db, options.licenses) ? 0 : 1; });
        if (status != 0) return status;
        fmt::print("seeded {} licenses in {:.1f} s\n", options.licenses, seed_seconds);

        http::Request request;
        request.method = "POST";
        request.body = R"({"sToken": ")" + token + "\"}";
        auto col = sim::DatabaseInternals::Engine(*server.db).Use("licenses");
        std::vector<double> page, ids, read_all, raw, parsed;
        std::size_t page_bytes = 0, raw_bytes = 0, parsed_docs = 0;
        for (int run = 0; run < options.runs; ++run) {
            page.push_back(Seconds([&] {
                auto result = sim::handleGetZOLLicenses(server, request);
                page_bytes = result.response ? json::Write(*result.response).size() : 0;
                if (result.status != 200) status = 1;
            }));
            ids.push_back(Seconds([&] {
                if (!server.db->Licenses().ListingIds({})) status = 1;
            }));
            read_all.push_back(Seconds([&] {
                if (!server.db->Licenses().Find({})) status = 1;
            }));
            raw.push_back(Seconds([&] {
                raw_bytes = 0;
                col->ForEachDoc([&](std::int64_t, std::string_view doc) {
                    raw_bytes += doc.size();
                    return true;
                });
            }));
            parsed.push_back(Seconds([&] {
                parsed_docs = 0;
                col->ForEachDoc([&](std::int64_t, std::string_view doc) {
                    parsed_docs += json::Parse(doc).has_value();
                    return true;
                });
            }));
        }
        const double p = Median(page), a = Median(read_all), r = Median(raw), s = Median(parsed);
        fmt::print("page      {:8.1f} ms  (reply {} bytes)\n", p * 1e3, page_bytes);
        fmt::print("ids       {:8.1f} ms\n", Median(ids) * 1e3);
        fmt::print("readall   {:8.1f} ms\n", a * 1e3);
        fmt::print("rawscan   {:8.1f} ms  ({} bytes)\n", r * 1e3, raw_bytes);
        fmt::print("parsescan {:8.1f} ms  ({} documents)\n", s * 1e3, parsed_docs);
        fmt::print("page/rawscan {:.2f}  page/parsescan {:.2f}  readall/page {:.2f}\n", p / r,
                   p / s, a / p);
    }
    fs::remove_all(dir);
    return status;
}
