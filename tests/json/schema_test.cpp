#include "json/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kelvox::json {
namespace {

struct SchemaItem {
    std::int64_t Number = 0;
    std::int64_t Stamp = 0;
    std::string Name;
    bool Flag = false;
    double Ratio = 0;
    Value Anything;

    static constexpr std::string_view kJsonName = "Item";
    static constexpr auto kJsonFields = std::make_tuple(
        Field("number", &SchemaItem::Number), Field("stamp", &SchemaItem::Stamp, kNumberText),
        Field("name", &SchemaItem::Name, kOmitEmpty), Field("flag", &SchemaItem::Flag),
        Field("ratio", &SchemaItem::Ratio), Field("anything", &SchemaItem::Anything, kOmitEmpty));
};

struct SchemaHolder {
    std::optional<SchemaItem> First;
    std::shared_ptr<SchemaItem> Second;
    std::vector<SchemaItem> Items;
    std::map<std::string, std::int64_t> Counts;
    std::vector<std::string> Names;

    static constexpr std::string_view kJsonName = "Holder";
    static constexpr auto kJsonFields = std::make_tuple(
        Field("first", &SchemaHolder::First), Field("second", &SchemaHolder::Second),
        Field("items", &SchemaHolder::Items), Field("counts", &SchemaHolder::Counts, kOmitEmpty),
        Field("names", &SchemaHolder::Names));
};

Value Parsed(std::string_view text) {
    return *Parse(text);
}

TEST(SchemaTest, MembersTakeTheSchemaOfTheirType) {
    SchemaSet set;
    EXPECT_EQ(Write(set.Of<SchemaHolder>(SchemaSet::Use::kReply)),
              R"({"$ref":"#/components/schemas/Holder"})");
    const Value* item = set.Components().find("Item");
    ASSERT_TRUE(item);
    EXPECT_EQ(Parsed(Write(*item)), Parsed(R"({"type": "object", "properties": {
                  "number": {"type": "integer"},
                  "stamp": {"type": "string", "pattern": "^-?[0-9]+$"},
                  "name": {"type": "string"}, "flag": {"type": "boolean"},
                  "ratio": {"type": "number"}, "anything": {}},
                  "required": ["number", "stamp", "flag", "ratio"]})"));
    const Value* holder = set.Components().find("Holder");
    ASSERT_TRUE(holder);
    const std::string ref = R"({"$ref": "#/components/schemas/Item"})";
    EXPECT_EQ(
        Parsed(Write(*holder)),
        Parsed(R"({"type": "object", "properties": {"first": )" + ref + R"(, "second": )" + ref +
               R"(, "items": {"type": "array", "items": )" + ref +
               R"(}, "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
                     "names": {"type": "array", "items": {"type": "string"}}},
                     "required": ["items", "names"]})"));
}

TEST(SchemaTest, RequestsRequireNothing) {
    SchemaSet set;
    set.Of<SchemaItem>(SchemaSet::Use::kRequest);
    EXPECT_FALSE(set.Components().find("Item")->as_object().contains("required"));
}

TEST(SchemaTest, NotesDescribeMembersOfOneRecordOrOfAnyWithTheirType) {
    SchemaSet set({{"Item", "anything", Parsed(R"({"type": ["number", "string"]})"), "a number"},
                   {"*", "number", {}, "any integer number", "integer"},
                   {"*", "names", {}, "never: not an integer", "integer"}});
    set.Of<SchemaHolder>(SchemaSet::Use::kReply);
    const Object& item = set.Components().find("Item")->as_object();
    const Object& properties = item.find("properties")->as_object();
    EXPECT_EQ(Parsed(Write(*properties.find("anything"))),
              Parsed(R"({"type": ["number", "string"], "description": "a number"})"));
    EXPECT_EQ(Write(*properties.find("number")->as_object().find("description")),
              R"("any integer number")");
    const Object& holder = set.Components().find("Holder")->as_object();
    EXPECT_FALSE(
        holder.find("properties")->as_object().find("names")->as_object().contains("description"));
}

}  // namespace
}  // namespace kelvox::json
