#include "simulator/common/document_numbers.h"

#include "json/json.h"
#include "simulator/common/integers.h"

namespace kelvox::sim {

namespace {

void RepairObject(json::Object& object);

void RepairMember(json::Value& value) {
    if (value.is_number()) {
        value = json::RawNumber{std::to_string(TruncateToInt64(value.as_number()))};
    } else if (value.is_object()) {
        RepairObject(value.as_object());
    } else if (value.is_array()) {
        for (auto& element : value.as_array())
            if (element.is_object()) RepairObject(element.as_object());
    }
}

void RepairObject(json::Object& object) {
    for (auto& member : object) RepairMember(member.second);
}

}  // namespace

json::Value& convertFloatToInt(json::Value& m) {
    if (m.is_object()) RepairObject(m.as_object());
    return m;
}

std::expected<std::int64_t, std::string> GetDocSize(const json::Value& t) {
    return static_cast<std::int64_t>(json::Write(t).size());
}

}  // namespace kelvox::sim
