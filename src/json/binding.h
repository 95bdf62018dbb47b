// Record binding: converts typed records to and from JSON.
//
// A record declares its JSON fields once, in the order they are written:
//
//   struct License {
//       std::int64_t LicenseId = 0;
//       std::string Status;
//       std::int64_t Mod_timestamp = 0;
//       static constexpr auto kJsonFields = std::make_tuple(
//           json::Field("licenseId", &License::LicenseId, json::kOmitEmpty),
//           json::Field("status", &License::Status),
//           json::Field("mod_timestamp", &License::Mod_timestamp,
//                       json::kOmitEmpty | json::kNumberText));
//   };
//
// Members of a base class may be listed (a record that extends another lists
// the inherited fields it writes, in its own order); std::tuple_cat joins
// field lists. A record may name itself in error messages with
// `static constexpr std::string_view kJsonName = "License";` (otherwise its
// type name is used).
//
// A type may instead convert itself fully with free functions found by
// argument-dependent lookup, which then take precedence over kJsonFields:
//   json::Value ToJson(const T&);
//   std::expected<void, std::string> FromJson(const json::Value&, T&);
//
// Field types: bool, int, std::int64_t, double, std::string, json::Value
// (kept as is), std::optional<T>, std::shared_ptr<T>, std::vector<T>,
// std::map<std::string, T>, records and self-converting types.
//
// Writing: members in field order. kOmitEmpty leaves a member out when it is
// 0, false, empty text, empty list or map, null, or absent (an absent or null
// optional/shared_ptr, or one holding an empty value). An absent optional or
// null shared_ptr is always left out. kNumberText writes an integer as a JSON
// text holding its decimal digits. Integers are written in plain decimal.
//
// Reading: a key matches a field without regard to letter case; an exact
// match wins over others. Unknown keys are ignored, null leaves a field as it
// is, and an absent optional/shared_ptr is created when its key is present.
// Integers accept only integral JSON numbers within range (2.5 or a text is
// an error); kNumberText fields accept only a JSON text holding a base-10
// integer. A wrong type stops reading with a message such as
//   json: cannot unmarshal string into field License.licenseId of type int64
// Fields already read keep their new values then.
//
// Everything here is a pure function of its arguments; thread-safe.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "json/value.h"

namespace kelvox::json {

inline constexpr unsigned kOmitEmpty = 1;   // leave out when empty
inline constexpr unsigned kNumberText = 2;  // integer written as a decimal JSON text

template <class C, class M>
struct FieldSpec {
    std::string_view key;
    M C::*member;
    unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
    return {key, member, flags};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept HasFields = requires {
    T::kJsonFields;
};

template <class T>
concept CustomWrite = requires(const T& t) {
    { ToJson(t) } -> std::convertible_to<Value>;
};

template <class T>
concept CustomRead = requires(const Value& v, T& t) {
    { FromJson(v, t) } -> std::same_as<std::expected<void, std::string>>;
};

// The unqualified name of T, for messages.
template <class T>
constexpr std::string_view TypeName() {
    if constexpr (requires { T::kJsonName; }) {
        return T::kJsonName;
    } else {
        std::string_view name = __PRETTY_FUNCTION__;
        name.remove_prefix(name.find("T = ") + 4);
        name = name.substr(0, name.find_first_of(";]"));
        if (name.find('<') == std::string_view::npos) {
            auto colon = name.rfind("::");
            if (colon != std::string_view::npos) name.remove_prefix(colon + 2);
        }
        return name;
    }
}

// ---------------------------------------------------------------------------
// Emptiness

template <class M>
bool IsEmpty(const M& v) {
    if constexpr (std::is_same_v<M, bool>)
        return !v;
    else if constexpr (std::is_arithmetic_v<M>)
        return v == 0;
    else if constexpr (std::is_same_v<M, std::string>)
        return v.empty();
    else if constexpr (std::is_same_v<M, Value>)
        return v.is_null();
    else if constexpr (IsVector<M>::value || IsMap<M>::value)
        return v.empty();
    else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value)
        return !v || IsEmpty(*v);
    else
        return false;  // records and self-converting types
}

template <class M>
bool LeftOut(const M& v, unsigned flags) {
    if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value)
        if (!v) return true;
    return (flags & kOmitEmpty) && IsEmpty(v);
}

template <class M>
std::string DecimalText(M i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------
// Writing text

template <class M>
void Emit(Writer& w, const M& v, unsigned flags);

template <class T>
void EmitRecord(Writer& w, const T& record) {
    w.BeginObject();
    std::apply(
        [&](const auto&... field) {
            ((LeftOut(record.*(field.member), field.flags)
                  ? void()
                  : (w.Key(field.key), Emit(w, record.*(field.member), field.flags))),
             ...);
        },
        T::kJsonFields);
    w.EndObject();
}

template <class M>
void Emit(Writer& w, const M& v, unsigned flags) {
    if constexpr (CustomWrite<M>) {
        w.Write(ToJson(v));
    } else if constexpr (std::is_same_v<M, bool>) {
        w.Bool(v);
    } else if constexpr (Integer<M>) {
        if (flags & kNumberText)
            w.String(DecimalText(v));
        else
            w.Integer(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<M>) {
        w.Number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<M, std::string>) {
        w.String(v);
    } else if constexpr (std::is_same_v<M, Value>) {
        w.Write(v);
    } else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
        if (v)
            Emit(w, *v, flags);
        else
            w.Null();
    } else if constexpr (IsVector<M>::value) {
        w.BeginArray();
        for (const auto& element : v) Emit(w, element, flags);
        w.EndArray();
    } else if constexpr (IsMap<M>::value) {
        w.BeginObject();
        for (const auto& [key, element] : v) {
            w.Key(key);
            Emit(w, element, flags);
        }
        w.EndObject();
    } else {
        static_assert(HasFields<M>, "type has no JSON form");
        EmitRecord(w, v);
    }
}

// ---------------------------------------------------------------------------
// Building untyped values

template <class M>
Value Build(const M& v, unsigned flags);

// The object of a record's fields, in field order, each value made by
// build(member, flags); fields left out when empty are skipped.
template <class T, class BuildMember>
Object BuildFields(T& record, BuildMember build) {
    using Record = std::remove_cv_t<T>;
    Object object;
    object.reserve(std::tuple_size_v<std::decay_t<decltype(Record::kJsonFields)>>);
    std::apply(
        [&](const auto&... field) {
            ((LeftOut(record.*(field.member), field.flags)
                  ? void()
                  : object.push_back(std::string(field.key),
                                     build(record.*(field.member), field.flags))),
             ...);
        },
        Record::kJsonFields);
    return object;
}

template <class T>
Object BuildRecord(const T& record) {
    return BuildFields(record,
                       [](const auto& member, unsigned flags) { return Build(member, flags); });
}

template <class M>
Value Build(const M& v, unsigned flags) {
    if constexpr (CustomWrite<M>) {
        return ToJson(v);
    } else if constexpr (std::is_same_v<M, bool>) {
        return v;
    } else if constexpr (Integer<M>) {
        if (flags & kNumberText) return DecimalText(v);
        // Plain decimal, exactly: records write integers as integers.
        return RawNumber{fmt::format_int(v).str()};
    } else if constexpr (std::is_floating_point_v<M>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Value>) {
        return v;
    } else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
        return v ? Build(*v, flags) : Value();
    } else if constexpr (IsVector<M>::value) {
        Array array;
        array.reserve(v.size());
        for (const auto& element : v) array.push_back(Build(element, flags));
        return array;
    } else if constexpr (IsMap<M>::value) {
        Object object;
        object.reserve(v.size());
        for (const auto& [key, element] : v) object.push_back(key, Build(element, flags));
        return object;
    } else {
        static_assert(HasFields<M>, "type has no JSON form");
        return BuildRecord(v);
    }
}

// Build for a value the caller gives up (M is never a reference): texts,
// untyped values and the members and elements that hold them are moved into
// the result instead of copied; the result is the one Build gives.
template <class M>
Value BuildFrom(M&& v, unsigned flags);

template <class T>
Object BuildRecordFrom(T&& record) {
    return BuildFields(
        record, [](auto& member, unsigned flags) { return BuildFrom(std::move(member), flags); });
}

template <class M>
Value BuildFrom(M&& v, unsigned flags) {
    static_assert(!std::is_reference_v<M>);
    if constexpr (CustomWrite<M>) {
        return Build(v, flags);
    } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Value>) {
        return std::move(v);
    } else if constexpr (IsOptional<M>::value) {
        return v ? BuildFrom(std::move(*v), flags) : Value();
    } else if constexpr (IsVector<M>::value) {
        Array array;
        array.reserve(v.size());
        for (auto& element : v) array.push_back(BuildFrom(std::move(element), flags));
        return array;
    } else if constexpr (HasFields<M>) {
        return BuildRecordFrom(std::move(v));
    } else {
        return Build(v, flags);
    }
}

// ---------------------------------------------------------------------------
// Reading

// A failure on its way up: the innermost reader says what it got and what it
// wanted; each level on the way out puts its step in front of the path.
struct ReadError {
    std::string got;      // "string", "number 2.5", ...; empty when `message` says all
    std::string wanted;   // type name
    std::string path;     // ".licenses[2].adamId"
    std::string message;  // a self-converting type's own message
};

using ReadResult = std::expected<void, ReadError>;

std::string KindName(const Value& v);
std::string FormatReadError(const ReadError& error, std::string_view top);
// The member for `key`: an exact match, else the last match without regard
// to letter case; nullptr when there is none.
const Value* FindMember(const Object& object, std::string_view key);
// Turns RawNumbers into floats throughout; false when one is out of range.
bool NumbersToFloats(Value& v);
std::expected<std::int64_t, std::string> IntegerOf(const Value& v, std::int64_t min,
                                                   std::int64_t max);
std::optional<std::int64_t> IntegerOfText(const std::string& text);
std::expected<double, std::string> FloatOf(const Value& v);

inline std::unexpected<ReadError> Mismatch(std::string got, std::string_view wanted) {
    return std::unexpected(ReadError{std::move(got), std::string(wanted), {}, {}});
}

template <class M>
ReadResult Read(const Value& v, M& out, unsigned flags);

template <class M>
constexpr std::string_view WantedName(unsigned flags) {
    if constexpr (std::is_same_v<M, bool>)
        return "bool";
    else if constexpr (std::is_same_v<M, std::int64_t>)
        return (flags & kNumberText) ? "int64 in a decimal text" : "int64";
    else if constexpr (Integer<M>)
        return (flags & kNumberText) ? "int in a decimal text" : "int";
    else if constexpr (std::is_floating_point_v<M>)
        return "float64";
    else if constexpr (std::is_same_v<M, std::string>)
        return "string";
    else if constexpr (IsVector<M>::value)
        return "array";
    else if constexpr (IsMap<M>::value)
        return "object";
    else
        return TypeName<M>();
}

template <class T>
ReadResult ReadRecord(const Object& object, T& record) {
    ReadResult result;
    std::apply(
        [&](const auto&... field) {
            (([&] {
                 const Value* member = FindMember(object, field.key);
                 if (!member) return true;
                 result = Read(*member, record.*(field.member), field.flags);
                 if (result) return true;
                 result.error().path.insert(0, std::string(".").append(field.key));
                 return false;
             }()) &&
             ...);
        },
        T::kJsonFields);
    return result;
}

template <class M>
ReadResult ReadInteger(const Value& v, M& out, unsigned flags) {
    static_assert(sizeof(M) < sizeof(std::int64_t) || std::is_signed_v<M>,
                  "unsigned 64-bit fields are not supported");
    constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<M>::min());
    constexpr auto max = static_cast<std::int64_t>(std::numeric_limits<M>::max());
    if (flags & kNumberText) {
        const std::string* text = v.if_string();
        if (!text) return Mismatch(KindName(v), WantedName<M>(flags));
        auto i = IntegerOfText(*text);
        if (!i || *i < min || *i > max)
            return Mismatch("string \"" + *text + "\"", WantedName<M>(flags));
        out = static_cast<M>(*i);
        return {};
    }
    auto i = IntegerOf(v, min, max);
    if (!i) return Mismatch(std::move(i.error()), WantedName<M>(flags));
    out = static_cast<M>(*i);
    return {};
}

template <class M>
ReadResult Read(const Value& v, M& out, unsigned flags) {
    if (v.is_null()) return {};
    if constexpr (CustomRead<M>) {
        auto r = FromJson(v, out);
        if (!r) return std::unexpected(ReadError{{}, {}, {}, std::move(r.error())});
        return {};
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_bool()) return Mismatch(KindName(v), "bool");
        out = v.as_bool();
        return {};
    } else if constexpr (Integer<M>) {
        return ReadInteger(v, out, flags);
    } else if constexpr (std::is_floating_point_v<M>) {
        auto d = FloatOf(v);
        if (!d) return Mismatch(std::move(d.error()), "float64");
        out = static_cast<M>(*d);
        return {};
    } else if constexpr (std::is_same_v<M, std::string>) {
        const std::string* s = v.if_string();
        if (!s) return Mismatch(KindName(v), "string");
        out = *s;
        return {};
    } else if constexpr (std::is_same_v<M, Value>) {
        out = v;
        if (!NumbersToFloats(out)) return Mismatch("number out of range", "float64");
        return {};
    } else if constexpr (IsOptional<M>::value) {
        if (!out) out.emplace();
        return Read(v, *out, flags);
    } else if constexpr (IsSharedPtr<M>::value) {
        if (!out) out = std::make_shared<typename M::element_type>();
        return Read(v, *out, flags);
    } else if constexpr (IsVector<M>::value) {
        const Array* array = v.if_array();
        if (!array) return Mismatch(KindName(v), "array");
        out.clear();
        out.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto r = Read((*array)[i], out.emplace_back(), flags);
            if (!r) {
                r.error().path.insert(0, "[" + std::to_string(i) + "]");
                return r;
            }
        }
        return {};
    } else if constexpr (IsMap<M>::value) {
        const Object* object = v.if_object();
        if (!object) return Mismatch(KindName(v), "object");
        for (const auto& [key, member] : *object) {
            typename M::mapped_type element{};
            auto r = Read(member, element, flags);
            if (!r) {
                r.error().path.insert(0, "." + key);
                return r;
            }
            out.insert_or_assign(key, std::move(element));
        }
        return {};
    } else {
        static_assert(HasFields<M>, "type has no JSON form");
        const Object* object = v.if_object();
        if (!object) return Mismatch(KindName(v), TypeName<M>());
        return ReadRecord(*object, out);
    }
}

}  // namespace detail

// The untyped form of a record (or any supported type): an Object in field
// order; integers become floats, kNumberText integers texts.
template <class T>
Value ToValue(const T& v) {
    return detail::Build(v, 0);
}

// ToValue of a value the caller gives up: its texts and untyped values are
// moved into the result, not copied.
template <class T>
requires(!std::is_reference_v<T>) Value ToValue(T&& v) {
    return detail::BuildFrom(std::move(v), 0);
}

// Fills `out` from an untyped value (see Reading above). Numbers may be
// floats or RawNumbers.
template <class T>
std::expected<void, std::string> FromValue(const Value& value, T& out) {
    auto r = detail::Read(value, out, 0);
    if (!r) return std::unexpected(detail::FormatReadError(r.error(), detail::TypeName<T>()));
    return {};
}

// Appends the JSON text of `v` to `out`.
template <class T>
void EncodeTo(std::string& out, const T& v, Layout layout = Layout::Compact) {
    Writer writer(out, layout);
    detail::Emit(writer, v, 0);
}

template <class T>
std::string Encode(const T& v, Layout layout = Layout::Compact) {
    std::string out;
    out.reserve(256);
    EncodeTo(out, v, layout);
    return out;
}

// Reads a JSON text from outside into an existing value (fields the text
// lacks keep their values), within the reader's memory budget. Integers are
// read from the exact number text.
template <class T>
std::expected<void, std::string> DecodeInto(std::string_view text, T& out) {
    auto value = Parse(text, {.keep_number_text = true, .limit_memory = true});
    if (!value) return std::unexpected(std::move(value.error()));
    return FromValue(*value, out);
}

template <class T>
std::expected<T, std::string> Decode(std::string_view text) {
    T out{};
    auto r = DecodeInto(text, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace kelvox::json
