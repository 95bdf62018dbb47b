#include "engine/data/hashtable.h"

namespace kelvox::engine::data {

Status HashTable::Put(int64_t, int64_t) { return std::unexpected("not ready"); }
std::vector<int64_t> HashTable::Get(int64_t, int64_t) const { return {}; }
void HashTable::Remove(int64_t, int64_t) {}
HashTable::Pairs HashTable::GetPartition(int64_t, int64_t) const { return {}; }
int64_t HashTable::CountPartition(int64_t, int64_t) const { return 0; }
Status HashTable::Clear() { return File.Clear(); }
Status HashTable::Reopen() { return File.Reopen(); }

Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path) {
    auto file = OpenDataFile(std::move(path), kFileGrowth);
    if (!file) {
        return std::unexpected(file.error());
    }
    return std::make_unique<HashTable>(std::move(*file));
}

}  // namespace kelvox::engine::data
