#include "engine/data/collection.h"

namespace kelvox::engine::data {

Result<int64_t> Collection::Insert(std::string_view) { return std::unexpected("not ready"); }
std::optional<std::string> Collection::Read(int64_t) const { return std::nullopt; }
std::optional<std::string_view> Collection::View(int64_t) const { return std::nullopt; }
Result<int64_t> Collection::Update(int64_t, std::string_view) { return std::unexpected("not ready"); }
Status Collection::Delete(int64_t) { return std::unexpected("not ready"); }
void Collection::ForEachDoc(const std::function<bool(int64_t, std::string_view)>&) const {}

Result<Collection> OpenCollection(std::string path) {
    auto file = OpenDataFile(std::move(path), kFileGrowth);
    if (!file) {
        return std::unexpected(file.error());
    }
    return Collection(std::move(*file));
}

}  // namespace kelvox::engine::data
