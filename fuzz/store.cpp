// Fuzz target: a database directory as a crash or a faulty disk may leave
// it. A small database (one partition, one collection with two indexes, a
// long id-table chain and a long index chain) is made once; for each input a
// copy of it is damaged as the input says, then opened, scanned, queried,
// read, updated, deleted from and inserted into, closed, and opened and
// scanned once more. An input of odd length also finds the collection
// marked as left in the middle of a write, so that the first opening repairs
// it (lookup pairs checked, indexes refilled from the damaged files).
//
// The input is a list of damages, each:
//   file    1 byte   which file: data, id table or either index file
//                    (modulo their number)
//   kind    1 byte   (modulo 4) 0: bytes at a place in use (data written so
//                    far; a bucket that holds entries), 1: bytes anywhere in
//                    the file, 2: a varint at a place in use, 3: new length
//   place   4 bytes  little-endian, taken modulo the range of the kind
//   length  1 byte   number of bytes that follow (kinds 0 and 1)
//
// Properties: nothing crashes, hangs or reads outside a mapping; damage gives
// errors or skipped documents; a document inserted into the damaged
// database reads back.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "engine/data/file.h"
#include "engine/data/hashtable.h"
#include "engine/data/in_flight.h"
#include "engine/db/doc.h"
#include "engine/engine.h"
#include "json/json.h"

namespace {

using namespace kelvox;
using fuzz::Require;
namespace fs = std::filesystem;

constexpr std::string_view kCollection = "c";
constexpr std::uint64_t kIdSeed = 0x5eed;

// One file of the template: its path below the database directory, length
// and the byte runs that are not holes.
struct TemplateFile {
    std::string rel;
    std::int64_t size = 0;
    std::vector<std::pair<std::int64_t, std::string>> runs;
    // Ranges [begin, end) holding data that damage of kinds 0 and 2 aims at.
    std::vector<std::pair<std::int64_t, std::int64_t>> hot;
};

struct Template {
    fs::path root;
    std::vector<TemplateFile> files;
    std::vector<std::int64_t> ids;
};

Template gTemplate;

json::Value Doc(std::string name, std::int64_t n) {
    json::Object doc;
    doc.set("name", std::move(name));
    doc.set("n", std::to_string(n));
    doc.set("tags", json::Array{json::Value("a"), json::Value(1.5)});
    return doc;
}

// Ids whose id-table pairs share one head bucket, so that its chain runs
// into overflow buckets, and a few others.
std::vector<std::int64_t> TemplateIds() {
    std::vector<std::int64_t> ids;
    const std::int64_t head = engine::data::BucketHash(1);
    for (std::int64_t k = 1; ids.size() < 20; ++k)
        if (engine::data::BucketHash(k) == head) ids.push_back(k);
    for (std::int64_t k : {std::int64_t{7}, std::int64_t{1} << 40, std::int64_t{INT64_MAX}})
        ids.push_back(k);
    return ids;
}

void MakeDatabase(const fs::path& dir, const std::vector<std::int64_t>& ids) {
    fs::create_directories(dir);
    int fd = ::open((dir / "number_of_partitions").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Require(fd >= 0 && ::write(fd, "1", 1) == 1, "the partition count is written");
    ::close(fd);
    auto db = engine::DB::OpenDB(dir.string());
    Require(db.has_value(), "the template database opens");
    Require((*db)->Create(std::string(kCollection)).has_value(), "the collection is made");
    auto col = (*db)->Use(kCollection);
    Require(col->Index({"name"}).has_value() && col->Index({"n"}).has_value(), "indexes are made");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Most documents share a name: a long chain in the name index.
        std::string name = i % 5 == 4 ? "other" + std::to_string(i) : "same";
        const json::Value doc = Doc(name, static_cast<std::int64_t>(i));
        auto text = engine::EncodeDocument(doc);
        Require(text && col->InsertEncodedAs(ids[i], *text, doc).has_value(),
                "a template document is stored");
    }
    Require((*db)->Close().has_value(), "the template database closes");
}

// Byte runs of a sparse file that are not holes.
std::vector<std::pair<std::int64_t, std::string>> DataRuns(const fs::path& path,
                                                           std::int64_t size) {
    std::vector<std::pair<std::int64_t, std::string>> runs;
    int fd = ::open(path.c_str(), O_RDONLY);
    Require(fd >= 0, "a template file opens");
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;
         at = ::lseek(fd, at, SEEK_DATA)) {
        off_t end = ::lseek(fd, at, SEEK_HOLE);
        std::string bytes(static_cast<std::size_t>(end - at), '\0');
        Require(::pread(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size()),
                "a template file reads");
        runs.emplace_back(at, std::move(bytes));
        at = end;
    }
    ::close(fd);
    return runs;
}

// Places in use: up to the last non-zero byte of a data file; the buckets
// holding entries of a hash file (head buckets with data, and the overflow
// buckets after the heads).
std::vector<std::pair<std::int64_t, std::int64_t>> HotRanges(const TemplateFile& file) {
    using namespace engine::data;
    std::vector<std::pair<std::int64_t, std::int64_t>> hot;
    bool hash = file.rel.find("dat_") == std::string::npos;
    for (const auto& [at, bytes] : file.runs) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == 0) continue;
            std::int64_t offset = at + static_cast<std::int64_t>(i);
            std::int64_t begin = hash ? offset / kBucketSize * kBucketSize : 0;
            std::int64_t end = hash ? begin + kBucketSize : offset + 64;
            if (!hot.empty() && begin < hot.back().second)
                hot.back().second = std::max(hot.back().second, end);
            else
                hot.emplace_back(begin, end);
        }
    }
    if (hot.empty()) hot.emplace_back(0, 64);
    return hot;
}

void MakeTemplate() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvox-fuzz-store-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "a temporary directory is made");
    gTemplate.root = pattern;
    gTemplate.ids = TemplateIds();
    fs::path dir = gTemplate.root / "template";
    MakeDatabase(dir, gTemplate.ids);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().parent_path() == dir) continue;
        TemplateFile file;
        file.rel = fs::relative(entry.path(), dir).string();
        file.size = static_cast<std::int64_t>(entry.file_size());
        file.runs = DataRuns(entry.path(), file.size);
        file.hot = HotRanges(file);
        gTemplate.files.push_back(std::move(file));
    }
    // Name order: c/dat_0, c/id_0, c/in_flight, c/n/0, c/name/0.
    std::sort(gTemplate.files.begin(), gTemplate.files.end(),
              [](const auto& a, const auto& b) { return a.rel < b.rel; });
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gTemplate.root, ignored);
    });
}

fs::path CopyTemplate() {
    fs::path dir = gTemplate.root / "work";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    int count = ::open((dir / "number_of_partitions").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Require(count >= 0 && ::write(count, "1", 1) == 1,
            "the partition count of the copy is written");
    ::close(count);
    for (const auto& file : gTemplate.files) {
        fs::path path = dir / file.rel;
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Require(fd >= 0 && ::ftruncate(fd, file.size) == 0, "a file of the copy is made");
        for (const auto& [at, bytes] : file.runs)
            Require(
                ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size()),
                "a file of the copy is written");
        ::close(fd);
    }
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// Picks a place within the hot ranges of a file.
std::int64_t HotPlace(const TemplateFile& file, std::uint32_t place) {
    std::int64_t total = 0;
    for (const auto& [begin, end] : file.hot) total += end - begin;
    std::int64_t offset = place % total;
    for (const auto& [begin, end] : file.hot) {
        if (offset < end - begin) return begin + offset;
        offset -= end - begin;
    }
    return 0;
}

void Damage(const fs::path& dir, fuzz::InputReader& input) {
    while (!input.empty()) {
        const auto& file = gTemplate.files[input.Byte() % gTemplate.files.size()];
        std::uint8_t kind = input.Byte() % 4;
        std::uint32_t place = input.U32();
        int fd = ::open((dir / file.rel).c_str(), O_WRONLY);
        Require(fd >= 0, "a file of the copy opens");
        if (kind == 3) {
            // Shorter (anything down to empty) or up to twice as long.
            Require(::ftruncate(fd, place % (2 * file.size + 1)) == 0, "a file is cut");
        } else if (kind == 2) {
            unsigned char varint[engine::data::kMaxVarintLen];
            auto value = static_cast<std::int32_t>(input.U32());
            int n = engine::data::PutVarint(varint, value);
            (void)::pwrite(fd, varint, n, HotPlace(file, place));
        } else {
            std::string_view bytes = input.Bytes(input.Byte());
            std::int64_t at = kind == 0 ? HotPlace(file, place) : place % (file.size + 1);
            (void)::pwrite(fd, bytes.data(), bytes.size(), at);
        }
        ::close(fd);
    }
}

// Marks the copy's collection as left with one write under way.
void MarkWriteUnderWay(const fs::path& dir) {
    const std::int64_t writes = 1;
    int fd = ::open((dir / kCollection / engine::data::kInFlightFile).c_str(), O_WRONLY);
    if (fd < 0) return;  // the damage may have cut it: it is made again at open
    (void)::pwrite(fd, &writes, sizeof writes, 0);
    ::close(fd);
}

void Scan(engine::Col& col) {
    col.ForEachDoc([](std::int64_t, std::string_view bytes) {
        (void)json::Parse(bytes);
        return true;
    });
    col.ForEachDocInPage(1, 3, [](std::int64_t, std::string_view) { return true; });
    (void)col.ApproxDocCount();
}

void Query(engine::Col& col) {
    static const char* kQueries[] = {
        R"("all")",
        R"({"eq": "same", "in": ["name"], "limit": 30})",
        R"({"has": ["n"]})",
        R"({"int-from": 2, "int-to": 9, "in": ["n"]})",
        R"({"n": [{"eq": "same", "in": ["name"]}, {"int-from": 0, "int-to": 4, "in": ["n"]}]})",
    };
    for (const char* text : kQueries) {
        engine::IdSet ids;
        (void)engine::EvalQuery(*json::Parse(text), col, ids);
    }
}

void Change(engine::Col& col) {
    const auto& ids = gTemplate.ids;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        (void)col.Read(ids[i]);
        if (i % 3 == 0) (void)col.Update(ids[i], Doc(std::string(300 + i, 'u'), 1000 + i));
        if (i % 3 == 1) (void)col.Update(ids[i], Doc("same", i));
        if (i % 4 == 2) (void)col.Delete(ids[i]);
    }
    json::Value doc = Doc("inserted", 77);
    if (auto id = col.Insert(doc)) {
        auto read = col.Read(*id);
        Require(read.has_value() && *read == doc, "an inserted document reads back");
    }
}

// Opens the database; on the first opening also changes it.
void Exercise(const fs::path& dir, bool change) {
    auto db = engine::DB::OpenDB(dir.string(), {.id_seed = kIdSeed});
    if (!db) return;
    if (auto col = (*db)->Use(kCollection)) {
        Scan(*col);
        Query(*col);
        if (change) Change(*col);
    }
    (void)(*db)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MakeTemplate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::path dir = CopyTemplate();
    fuzz::InputReader input(data, size);
    Damage(dir, input);
    if (size % 2) MarkWriteUnderWay(dir);
    Exercise(dir, true);
    Exercise(dir, false);
    return 0;
}
