#include "engine/data/partition.h"

namespace kelvox::engine::data {

Result<int64_t> Partition::Insert(int64_t, std::string_view) { return std::unexpected("not ready"); }
Result<std::string> Partition::Read(int64_t) const { return std::unexpected("not ready"); }
Status Partition::Update(int64_t, std::string_view) { return std::unexpected("not ready"); }
Status Partition::Delete(int64_t) { return std::unexpected("not ready"); }
Status Partition::LockUpdate(int64_t) { return std::unexpected("not ready"); }
void Partition::UnlockUpdate(int64_t) {}
bool Partition::ForEachDoc(int64_t, int64_t,
                           const std::function<bool(int64_t, std::string_view)>&) const {
    return true;
}
int64_t Partition::ApproxDocCount() const { return 0; }
Status Partition::Clear() { return std::unexpected("not ready"); }
Status Partition::Sync() { return std::unexpected("not ready"); }
Status Partition::Close() { return std::unexpected("not ready"); }

Result<std::unique_ptr<Partition>> OpenPartition(std::string colPath, std::string lookupPath) {
    auto col = OpenCollection(std::move(colPath));
    if (!col) {
        return std::unexpected(col.error());
    }
    auto lookup = OpenHashTable(std::move(lookupPath));
    if (!lookup) {
        return std::unexpected(lookup.error());
    }
    return std::make_unique<Partition>(std::move(*col), std::move(*lookup));
}

}  // namespace kelvox::engine::data
