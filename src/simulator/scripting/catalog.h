// The content catalogue: the store items (adamId, kind, name) that the
// built-in content-metadata lookup knows. The program ships a sample of
// apps, books and a few items of kinds no license is sold for; a catalogue
// file (-catalog) adds items to it, an item replacing the one with the same
// adamId.
//
// Built by the start and catalog commands on the main thread, read-only
// afterwards: a const Catalog may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/binding.h"
#include "json/value.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// One item, in the form of the catalogue file and of a lookup result.
struct CatalogItem {
    std::int64_t AdamId = 0;
    std::string Kind;  // decides the license type (content_metadata.h)
    std::string Name;

    bool operator==(const CatalogItem&) const = default;
    static constexpr std::string_view kJsonName = "CatalogItem";
    static constexpr auto kJsonFields = std::make_tuple(json::Field("adamId", &CatalogItem::AdamId),
                                                        json::Field("kind", &CatalogItem::Kind),
                                                        json::Field("name", &CatalogItem::Name));
};

class Catalog {
public:
    // Adds the items in order; an item whose adamId is known replaces the
    // known one in its place, any other is appended.
    void Add(std::vector<CatalogItem> items);
    // The item of the adamId; nullptr when the catalogue has none.
    const CatalogItem* Find(std::int64_t adamId) const;
    // Every item: the built-in ones in their order, then those added.
    const std::vector<CatalogItem>& Items() const { return items_; }

private:
    std::vector<CatalogItem> items_;
    std::unordered_map<std::int64_t, std::size_t> index_;  // adamId → position
};

// The sample shipped with the program, made once.
std::shared_ptr<const Catalog> BuiltinCatalog();

// The items of a catalogue document: a JSON array of objects with a
// positive integer "adamId" and non-empty "kind" and "name" texts (keys in
// any letter case; other keys are ignored), each adamId listed once. The
// error names the item at fault.
Result<std::vector<CatalogItem>> ParseCatalogItems(std::string_view text);

// The built-in sample with the items of the catalogue file at `path` added
// (the sample alone when `path` is empty). The error names the file.
Result<Catalog> LoadCatalog(const std::string& path);

// The catalogue as a document that ParseCatalogItems reads: a JSON array,
// two spaces of indentation.
std::string CatalogDocument(const Catalog& catalog);

// The lookup service's answer for an adamId: "resultCount" 1 and the item
// as the only result when the catalogue knows it, "resultCount" 0 and no
// result otherwise.
struct LookupReply {
    std::int64_t ResultCount = 0;
    std::vector<CatalogItem> Results;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("resultCount", &LookupReply::ResultCount),
                        json::Field("results", &LookupReply::Results));
};
LookupReply LookupAnswer(const Catalog& catalog, std::int64_t adamId);

}  // namespace kelvox::sim
