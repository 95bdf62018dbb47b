// Untyped JSON value: what a stored document, a query, a request field of
// unknown type or an encoded record holds.
//
// Numbers are 64-bit floats, except a RawNumber, which keeps the exact decimal
// text it was read from (used where numbers must pass through unchanged).
// Objects keep their members in the order they were put: records encode into
// objects in field order, and parsing an untyped value sorts members by
// ascending byte order of their keys (later duplicates win), so untyped
// objects write in key order. Use Object::set for untyped objects built in
// code (keeps key order) and Object::push_back for record fields.
//
// Values are plain data: safe to read from many threads, not to mutate
// concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvox::json {

class Value;

using Array = std::vector<Value>;

// A number kept as the exact decimal text it was read from.
struct RawNumber {
    std::string text;
    bool operator==(const RawNumber&) const = default;
};

// Object members in their stored order.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;

    // Appends a member without any ordering (record fields).
    void push_back(std::string key, Value value);
    void reserve(std::size_t n);
    // Inserts or replaces a member, keeping ascending byte order of keys.
    void set(std::string key, Value value);
    // Exact-key lookup; nullptr when absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);
    // Sorts members by key (stable; a later duplicate replaces earlier ones).
    void sort_keys();

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Object& other) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { Null, Bool, Number, RawNumber, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(double d) : v_(d) {}
    Value(int i) : v_(static_cast<double>(i)) {}
    Value(std::int64_t i) : v_(static_cast<double>(i)) {}
    Value(RawNumber n) : v_(std::move(n)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::Number; }
    bool is_raw_number() const { return kind() == Kind::RawNumber; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors; calling the wrong one is a programming error (throws
    // std::bad_variant_access). Check kind() first.
    bool as_bool() const { return std::get<bool>(v_); }
    double as_number() const { return std::get<double>(v_); }
    const RawNumber& as_raw_number() const { return std::get<RawNumber>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Pointer accessors: nullptr when the value is of another kind.
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    const double* if_number() const { return std::get_if<double>(&v_); }
    const Array* if_array() const { return std::get_if<Array>(&v_); }
    const Object* if_object() const { return std::get_if<Object>(&v_); }
    Object* if_object() { return std::get_if<Object>(&v_); }

    bool operator==(const Value& other) const = default;

private:
    std::variant<std::nullptr_t, bool, double, RawNumber, std::string, Array, Object> v_;
};

// Object's inline members, defined once Value is complete: the member
// list's (constexpr) operations need the complete type at once with clang.
inline void Object::reserve(std::size_t n) {
    members_.reserve(n);
}
inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline Object::iterator Object::begin() {
    return members_.begin();
}
inline Object::iterator Object::end() {
    return members_.end();
}
inline Object::const_iterator Object::begin() const {
    return members_.begin();
}
inline Object::const_iterator Object::end() const {
    return members_.end();
}

}  // namespace kelvox::json
