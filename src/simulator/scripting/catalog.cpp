/*
 * Builds and searches the list of store items, and converts it from and to JSON. A Catalog keeps
 * its items in a vector and an index from adamId to position, and Add keeps the two in step.
 * LoadCatalog copies the built-in sample, has ParseCatalogItems check the whole file and only then
 * adds its items. LookupAnswer and CatalogDocument just read the result.
 */
#include "simulator/scripting/catalog.h"

#include <fmt/format.h>

#include "json/json.h"
#include "simulator/scripting/configuration.h"

namespace kelvox::sim {
namespace {

// Holds views of string literals so that the table can be constexpr; BuiltinCatalog makes the
// owning strings.
struct SampleItem {
    std::int64_t adamId;
    std::string_view kind;
    std::string_view name;
};

// The sample: invented apps ("software", "mac-software"), books ("ebook",
// "book") and three items of kinds no license is sold for.
constexpr SampleItem kSample[] = {
    {1180462513, "software", "Quillbridge Writer"},
    {1204718836, "software", "Tellamy Math Lab"},
    {1231905174, "software", "Copperleaf Planner"},
    {1257330942, "software", "Lanternfish Coding Studio"},
    {1283446120, "software", "Brightmoor Attendance"},
    {1302758867, "software", "Harbourglass Sketchpad"},
    {1326014458, "software", "Pinwhistle Spelling Bee"},
    {1349872301, "software", "Marigold Music Theory"},
    {1371156690, "software", "Stonewell Chemistry Set"},
    {1398240115, "software", "Orbitline Star Atlas"},
    {1412673308, "software", "Maplewood Reading Coach"},
    {1437905526, "software", "Kestrelwing Field Guide"},
    {1459318047, "software", "Ridgeway Budget Book"},
    {1480527763, "software", "Saltmarsh Tide Tables"},
    {1503364189, "software", "Junipero Flashcards"},
    {1526781940, "software", "Vellum Class Notes"},
    {1547003216, "mac-software", "Ironbark Slide Designer"},
    {1568249375, "mac-software", "Cobaltine Media Console"},
    {1589612084, "mac-software", "Ashgrove Lab Timer"},
    {1604437290, "ebook", "The Lamplighter of Vesk Harbour"},
    {1620985513, "ebook", "A Short History of Kelmarsh Bridges"},
    {1637250846, "ebook", "Algebra for the Weary Traveller"},
    {1653718025, "ebook", "Orchards of Tellamy"},
    {1669942371, "ebook", "Field Notes on the Birds of Aldmoor"},
    {1686205564, "ebook", "Joinery Lessons from Brackenfield"},
    {1702479938, "ebook", "Chemistry in the Kestle Kitchen"},
    {1718860172, "ebook", "Stories from the Salt Road of Ombra"},
    {1735126409, "book", "The Brackenfield Atlas of Rivers"},
    {1751390657, "book", "Teaching with Tide Pools"},
    {1767654812, "song", "Evening on the Vesk Canal"},
    {1783918274, "podcast", "The Staff Room Hour at Brightmoor"},
    {1800182530, "feature-movie", "The Long Crossing to Ombra"},
};

// What is wrong with a decoded item, or nothing.
std::string ItemProblem(const CatalogItem& item) {
    // A field still at its default, 0 or an empty text, fails these tests. Only the first problem
    // is reported.
    if (item.AdamId < 1) return "\"adamId\" must be a positive integer";
    if (item.Kind.empty()) return "\"kind\" must be a non-empty text";
    if (item.Name.empty()) return "\"name\" must be a non-empty text";
    return {};
}

}  // namespace

void Catalog::Add(std::vector<CatalogItem> items) {
    for (CatalogItem& item : items) {
        // The size before the append is the position the new item will get. With two items, an
        // unknown adamId is indexed as 2 and appended there; one known at position 0 leaves the
        // index alone and overwrites items_[0]. Items are never removed, so stored positions stay
        // valid.
        auto [at, added] = index_.try_emplace(item.AdamId, items_.size());
        if (added)
            items_.push_back(std::move(item));
        else
            items_[at->second] = std::move(item);
    }
}

const CatalogItem* Catalog::Find(std::int64_t adamId) const {
    auto at = index_.find(adamId);
    // The pointer leads into items_, so a later Add, which may reallocate the vector, can
    // invalidate it.
    return at == index_.end() ? nullptr : &items_[at->second];
}

std::shared_ptr<const Catalog> BuiltinCatalog() {
    // The language runs this initialiser once even when several threads make the first call, and
    // every caller then shares the same const object.
    static const auto builtin = [] {
        std::vector<CatalogItem> items;
        for (const SampleItem& item : kSample)
            items.push_back({item.adamId, std::string(item.kind), std::string(item.name)});
        auto catalog = std::make_shared<Catalog>();
        catalog->Add(std::move(items));
        return std::shared_ptr<const Catalog>(std::move(catalog));
    }();
    return builtin;
}

Result<std::vector<CatalogItem>> ParseCatalogItems(std::string_view text) {
    auto document = json::Parse(text, {.keep_number_text = true, .limit_memory = true});
    if (!document) return std::unexpected("not JSON: " + document.error());
    if (!document->is_array()) return std::unexpected("not a JSON array of items");
    std::vector<CatalogItem> items;
    std::unordered_map<std::int64_t, std::size_t> seen;  // adamId → item number
    for (const json::Value& element : document->as_array()) {
        // Counts from 1 and equals the element's place in the array, because the first bad element
        // ends the parsing.
        const std::size_t number = items.size() + 1;
        CatalogItem item;
        if (!element.is_object())
            return std::unexpected(fmt::format("item {}: not a JSON object", number));
        if (auto read = json::FromValue(element, item); !read)
            return std::unexpected(fmt::format("item {}: {}", number, read.error()));
        if (auto problem = ItemProblem(item); !problem.empty())
            return std::unexpected(fmt::format("item {}: {}", number, problem));
        // An adamId repeated within one document is an error, such as "item 3: adamId 1180462513
        // is item 1 already". Repeating one from the built-in sample is allowed, and Add then
        // replaces that item.
        if (auto [first, added] = seen.try_emplace(item.AdamId, number); !added)
            return std::unexpected(fmt::format("item {}: adamId {} is item {} already", number,
                                               item.AdamId, first->second));
        items.push_back(std::move(item));
    }
    return items;
}

Result<Catalog> LoadCatalog(const std::string& path) {
    // The shared sample is const, so the file's items go into a copy. The copied index still fits
    // because it holds positions, not pointers.
    Catalog catalog = *BuiltinCatalog();
    if (path.empty()) return catalog;
    auto text = ReadFileText(path);
    if (!text) return std::unexpected(text.error());
    auto items = ParseCatalogItems(*text);
    if (!items) return std::unexpected(fmt::format("catalog file {}: {}", path, items.error()));
    catalog.Add(std::move(*items));
    return catalog;
}

std::string CatalogDocument(const Catalog& catalog) {
    // Items are written in catalogue order, so loading the document over the sample again keeps
    // that order.
    return json::Encode(catalog.Items(), json::Layout::TwoSpaces);
}

LookupReply LookupAnswer(const Catalog& catalog, std::int64_t adamId) {
    const CatalogItem* item = catalog.Find(adamId);
    // The default reply already has count 0 and no results, so an unknown adamId is an ordinary
    // answer, not an error.
    if (!item) return {};
    // The item is copied, so the reply does not depend on the catalogue's lifetime. For 1180462513
    // in the sample it holds count 1 and "Quillbridge Writer".
    return LookupReply{1, {*item}};
}

}  // namespace kelvox::sim
