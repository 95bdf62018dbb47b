// JSON Schema (draft 2020-12, the dialect of OpenAPI 3.1) of bound records
// (binding.h), made from their field lists: what a record writes and reads.
//
//   bool → boolean; integers → integer (kNumberText: a text of decimal
//   digits); floats → number; std::string → string; std::vector → array;
//   std::map → object; std::optional, std::shared_ptr → what they hold;
//   json::Value and self-converting types → any value, unless a note says
//   more; records → a $ref to "#/components/schemas/<name>", the record's
//   own schema added to the set's components once.
//
// A record's schema lists its members in field order. For records of
// replies, the members a record always writes (neither kOmitEmpty nor
// optional) are "required". Notes name a member whose C++ type says too
// little (a json::Value read as a number or a text holding one, say) and
// give its schema and description.
//
// A SchemaSet belongs to one thread; everything else is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/binding.h"
#include "json/value.h"

namespace kelvox::json {

class SchemaSet {
public:
    struct Note {
        std::string_view record;  // the record's name (binding.h, TypeName), or "*": any
        std::string_view key;     // the member's key
        Value schema;             // null: the schema of its type
        std::string_view description;
        std::string_view type = {};  // for "*": only members whose schema has this "type"
    };
    enum class Use { kRequest, kReply };

    explicit SchemaSet(std::vector<Note> notes = {}) : notes_(std::move(notes)) {}

    // The schema of T (a $ref for a record, whose schema joins the
    // components).
    template <class T>
    Value Of(Use use) {
        return Member<T>(0, use);
    }
    // Notes apply to the records met after them.
    void Add(Note note) { notes_.push_back(std::move(note)); }
    // The schemas of the records met so far, by name.
    const Object& Components() const { return components_; }

private:
    template <class M>
    struct Held;
    template <class T>
    struct Held<std::optional<T>> {
        using type = T;
    };
    template <class T>
    struct Held<std::shared_ptr<T>> {
        using type = T;
    };

    static Object Typed(std::string_view type) {
        Object schema;
        schema.push_back("type", type);
        return schema;
    }

    template <class M>
    Value Member(unsigned flags, Use use) {
        if constexpr (detail::CustomWrite<M> || std::is_same_v<M, Value>) {
            return Object();
        } else if constexpr (std::is_same_v<M, bool>) {
            return Typed("boolean");
        } else if constexpr (detail::Integer<M>) {
            if (!(flags & kNumberText)) return Typed("integer");
            Object text = Typed("string");
            text.push_back("pattern", "^-?[0-9]+$");
            return text;
        } else if constexpr (std::is_floating_point_v<M>) {
            return Typed("number");
        } else if constexpr (std::is_same_v<M, std::string>) {
            return Typed("string");
        } else if constexpr (detail::IsOptional<M>::value || detail::IsSharedPtr<M>::value) {
            return Member<typename Held<M>::type>(flags, use);
        } else if constexpr (detail::IsVector<M>::value) {
            Object array = Typed("array");
            array.push_back("items", Member<typename M::value_type>(flags, use));
            return array;
        } else if constexpr (detail::IsMap<M>::value) {
            Object map = Typed("object");
            map.push_back("additionalProperties", Member<typename M::mapped_type>(flags, use));
            return map;
        } else {
            return Record<M>(use);
        }
    }

    template <class T>
    Value Record(Use use) {
        const std::string name(detail::TypeName<T>());
        Object ref;
        ref.push_back("$ref", "#/components/schemas/" + name);
        if (components_.contains(name)) return ref;
        components_.push_back(name, Object());  // a record that holds itself stops here
        Object properties;
        Array required;
        std::apply(
            [&](const auto&... field) { (AddMember<T>(field, use, properties, required), ...); },
            T::kJsonFields);
        Object schema = Typed("object");
        schema.push_back("properties", std::move(properties));
        if (!required.empty()) schema.push_back("required", std::move(required));
        *components_.find(name) = std::move(schema);
        return ref;
    }

    template <class T, class Field>
    void AddMember(const Field& field, Use use, Object& properties, Array& required) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
        Value schema = Member<M>(field.flags, use);
        if (const Note* note = Find(detail::TypeName<T>(), field.key, schema)) {
            if (!note->schema.is_null()) schema = note->schema;
            if (schema.is_object() && !schema.as_object().contains("$ref"))
                schema.as_object().push_back("description", note->description);
        }
        properties.push_back(std::string(field.key), std::move(schema));
        const bool always = !(field.flags & kOmitEmpty) && !detail::IsOptional<M>::value &&
                            !detail::IsSharedPtr<M>::value;
        if (use == Use::kReply && always) required.push_back(std::string(field.key));
    }

    // The note of the record's member, else a note for any record that
    // fits the member's schema.
    const Note* Find(std::string_view record, std::string_view key, const Value& schema) const {
        const Note* any = nullptr;
        for (const Note& note : notes_) {
            if (note.key != key) continue;
            if (note.record == record) return &note;
            if (note.record == "*" && !any && (note.type.empty() || TypeOf(schema) == note.type))
                any = &note;
        }
        return any;
    }

    static std::string_view TypeOf(const Value& schema) {
        const Value* type = schema.is_object() ? schema.as_object().find("type") : nullptr;
        return type && type->is_string() ? std::string_view(type->as_string()) : "";
    }

    Object components_;
    std::vector<Note> notes_;
};

}  // namespace kelvox::json
