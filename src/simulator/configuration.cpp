/*
 * Reads scripted behaviour from JSON, combines several documents into one configuration and writes
 * it back as JSON. File text goes through NewConfigurationWithData, which parses and decodes it,
 * and MergeConfiguration then lays each result over the earlier ones. A null section pointer means
 * "not given", and decoding, merging and encoding all rely on that. The per-route response lists
 * are reached through one table of member pointers, so lookup, decoding, merging and encoding
 * cover the same lists under the same keys. Decoding stops at the first type error, whose text
 * becomes the result.
 */
#include "simulator/configuration.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json/json.h"
#include "simulator/utilities.h"

namespace kelvox::sim {

// One row per response list: the member pointer, its JSON key and its route. The array size must
// equal the number of rows, since a missing row would leave a null member pointer that the loops
// over this table would follow.
const std::array<ResponseListField, 11>& ResponseListFields() {
    static const std::array<ResponseListField, 11> fields{{
        {&Configuration::RegisterZOLUserSrv_responses, "registerZOLUserSrv_responses",
         "/registerZOLUserSrv"},
        {&Configuration::GetZOLUserSrv_responses, "getZOLUserSrv_responses", "/getZOLUserSrv"},
        {&Configuration::GetZOLUsersSrv_responses, "getZOLUsersSrv_responses", "/getZOLUsersSrv"},
        {&Configuration::GetZOLLicensesSrv_responses, "getZOLLicensesSrv_responses",
         "/getZOLLicensesSrv"},
        {&Configuration::GetZOLAssetsSrv_responses, "getZOLAssetsSrv_responses",
         "/getZOLAssetsSrv"},
        {&Configuration::RetireZOLUserSrv_responses, "retireZOLUserSrv_responses",
         "/retireZOLUserSrv"},
        {&Configuration::AssociateZOLLicenseSrv_responses, "associateZOLLicenseSrv_responses",
         "/associateZOLLicenseSrv"},
        {&Configuration::DisassociateZOLLicenseSrv_responses,
         "disassociateZOLLicenseSrv_responses", "/disassociateZOLLicenseSrv"},
        {&Configuration::EditZOLUserSrv_responses, "editZOLUserSrv_responses", "/editZOLUserSrv"},
        {&Configuration::ManageZOLLicensesByAdamIdSrv_responses,
         "manageZOLLicensesByAdamIdSrv_responses", "/manageZOLLicensesByAdamIdSrv"},
        {&Configuration::ZOLClientConfigSrv_responses, "ZOLClientConfigSrv_responses",
         "/ZOLClientConfigSrv"},
    }};
    return fields;
}

// Exact match of the route against the table. The result shares the configuration's own list
// rather than copying it, and is null both for an unknown route and for a list that was not
// configured.
std::shared_ptr<ResponseList> Configuration::PredefinedResponseForRequest(
    std::string_view route) const {
    for (const auto& f : ResponseListFields())
        if (f.route == route) return this->*f.field;
    return nullptr;
}

// One mutex for the whole process, not one per configuration, created on first use. It is not
// recursive, so ConfigurationToJson, which locks it, must not be called by a thread already
// holding it.
std::mutex& ScriptedResponseMutex() {
    static std::mutex mutex;
    return mutex;
}

// Unlike a configuration decoded from text, this one starts with generated token keys and their
// encoded form. When encoding fails, the token member keeps its default and the keys stay in
// place.
std::shared_ptr<Configuration> NewConfiguration() {
    auto config = std::make_shared<Configuration>();
    config->Token_Config = std::make_shared<TokenConfiguration>();
    config->Token_Config->keys = NewToken();
    if (auto token = config->Token_Config->encode_token())
        config->token = std::make_shared<const SToken>(std::move(*token));
    return config;
}

// ---- Decoding ---------------------------------------------------------------

namespace {

// Reads the members of one JSON object into fields; the first type error is
// kept and ends all further reading. `path` names the object in messages.
class Reader {
public:
    // Keeps references to the object and the error text, so both must outlive the reader. Nested
    // readers get the same error text, which is how a failure deep inside stops the outer reads
    // too.
    Reader(const json::Object& object, std::string path, std::string& error)
        : object_(object), path_(std::move(path)), error_(error) {}

    // The member for `key`, or nullptr when it is absent, null, or an error
    // has already been found.
    const json::Value* Member(std::string_view key) const {
        // This check makes every read after an error do nothing, so callers can read a row of
        // members without testing each one, and a later mismatch cannot replace the first message.
        if (!error_.empty()) return nullptr;
        const json::Value* value = FindMember(object_, key);
        return value && !value->is_null() ? value : nullptr;
    }

    // Only the top-level key is quoted. For example "stoken" followed by token gives
    // "stoken".token, and the first entry of a list gives "license_insertions"[0].license.
    std::string Path(std::string_view key) const {
        return path_.empty() ? fmt::format("\"{}\"", key) : fmt::format("{}.{}", path_, key);
    }

    // Overwrites the error unconditionally; it is called only after Member has returned a value,
    // which proves that no error was set before.
    void Mismatch(std::string_view key, const json::Value& value, std::string_view type) {
        error_ = fmt::format("cannot decode {} into {} of type {}", KindName(value), Path(key),
                             type);
    }

    void Text(std::string_view key, std::string& out) {
        const json::Value* v = Member(key);
        if (!v) return;
        if (!v->is_string()) return Mismatch(key, *v, "string");
        out = v->as_string();
    }

    // Needs numbers kept as text, as NewConfigurationWithData asks of the parser. The text goes
    // straight to a 64-bit integer, so 9007199254740993 stays exact, while 1.5 and 1e3 are errors
    // because only a sign and digits are accepted.
    void Int(std::string_view key, std::int64_t& out) {
        const json::Value* v = Member(key);
        if (!v) return;
        if (!v->is_raw_number()) return Mismatch(key, *v, "int64");
        auto n = ParseInt64(v->as_raw_number().text);
        if (!n) {
            error_ = fmt::format("cannot decode number {} into {} of type int64",
                                 v->as_raw_number().text, Path(key));
            return;
        }
        out = *n;
    }

    // A record kept in its JSON form: an object.
    void Record(std::string_view key, json::Value& out) {
        const json::Value* v = Member(key);
        if (!v) return;
        if (!v->is_object()) return Mismatch(key, *v, "object");
        out = *v;
    }

    // A list of records kept in its JSON form: an array of objects (or nulls).
    void RecordList(std::string_view key, json::Value& out) {
        const json::Value* v = Member(key);
        if (!v) return;
        if (!v->is_array()) return Mismatch(key, *v, "array");
        // Every element is checked before the array is copied, so on a mismatch `out` keeps its
        // old value. The message names the list, not the index of the element.
        for (const auto& element : v->as_array())
            if (!element.is_object() && !element.is_null())
                return Mismatch(key, element, "array of objects");
        out = *v;
    }

    // An object section: calls `read` with a reader for it.
    template <typename Read>
    bool Object(std::string_view key, Read read) {
        // False means absent, null or of the wrong kind, and the caller then leaves its section
        // pointer null. True says only that the object was there: `read` may still have set the
        // error.
        const json::Value* v = Member(key);
        if (!v) return false;
        if (!v->is_object()) {
            Mismatch(key, *v, "object");
            return false;
        }
        Reader inner(v->as_object(), Path(key), error_);
        read(inner);
        return true;
    }

    // A list section: calls `read` with a reader for each element (null
    // elements read as empty objects).
    template <typename Read>
    bool List(std::string_view key, Read read) {
        const json::Value* v = Member(key);
        if (!v) return false;
        if (!v->is_array()) {
            Mismatch(key, *v, "array");
            return false;
        }
        const json::Array& elements = v->as_array();
        // The error test ends the loop after the first bad element, so later elements never reach
        // `read`.
        for (std::size_t i = 0; i < elements.size() && error_.empty(); ++i) {
            std::string path = fmt::format("{}[{}]", Path(key), i);
            // Static because the reader keeps a reference to its object. A null element still
            // calls `read`, so [null, {}] yields two entries, the first with default values.
            static const json::Object kEmpty;
            if (elements[i].is_null()) {
                Reader inner(kEmpty, path, error_);
                read(inner);
            } else if (elements[i].is_object()) {
                Reader inner(elements[i].as_object(), path, error_);
                read(inner);
            } else {
                error_ = fmt::format("cannot decode {} into {} of type object",
                                     KindName(elements[i]), path);
            }
        }
        // Also reached for an empty array, so [] gives a present but empty list, which replaces an
        // earlier list when configurations are merged.
        return true;
    }

private:
    const json::Object& object_;
    std::string path_;
    std::string& error_;
};

// Keys that are absent leave the fields at their defaults; TokenConfigurationToJson writes the
// same five keys, so a change here belongs there too.
void ReadTokenConfiguration(Reader& r, TokenConfiguration& t) {
    r.Text("token", t.keys.Token);
    r.Text("expDate", t.keys.Exp_date);
    r.Text("orgName", t.keys.Org_name);
    r.Text("braskId", t.Brask_id);
    r.Text("countryCode", t.Country_code);
}

void ReadResponse(Reader& r, Response& rule) {
    r.Record("license", rule.LicenseAlreadyAssigned);
    r.RecordList("users", rule.RegUsersAlreadyAssigned);
    r.Text("response", rule.Response);
    r.Int("count", rule.Number_of_repetitions);
    r.Text("retry_after", rule.RetryAfter);
}

void ReadLicenseAction(Reader& r, LicenseConcurrentAction& a) {
    r.Int("initial_delay_in_seconds", a.Initial_delay_in_seconds);
    r.Int("interval_in_seconds", a.Interval_in_seconds);
    r.Int("max_event_count", a.Max_event_count);
    r.Record("license", a.License);
    r.Int("licenses_per_event", a.Licenses_per_event);
}

void ReadUserAction(Reader& r, UserConcurrentAction& a) {
    r.Int("interval_in_seconds", a.Interval_in_seconds);
    r.Int("initial_delay_in_seconds", a.Initial_delay_in_seconds);
    r.Int("max_event_count", a.Max_event_count);
    r.RecordList("user_list", a.User_list);
    r.Int("users_per_event", a.Users_per_event);
}

// Returns the error text, empty on success. After an error `config` may be partly filled, so the
// caller has to discard it.
std::string DecodeConfiguration(const json::Value& document, Configuration& config) {
    if (!document.is_object())
        return fmt::format("cannot decode {} into a configuration", KindName(document));
    std::string error;
    Reader r(document.as_object(), "", error);

    // Each section is filled in an object of its own and attached only when its key was present,
    // which keeps "not given" apart from "given with default values".
    auto token = std::make_shared<TokenConfiguration>();
    if (r.Object("stoken", [&](Reader& s) { ReadTokenConfiguration(s, *token); }))
        config.Token_Config = token;

    auto insertions = std::make_shared<LicenseInsertions>();
    if (r.List("license_insertions", [&](Reader& e) {
            // The entry is appended before it is read, so the reader fills the stored object
            // directly.
            insertions->push_back(std::make_shared<LicenseConcurrentAction>());
            ReadLicenseAction(e, *insertions->back());
        }))
        config.License_insertions = insertions;

    auto users = std::make_shared<UserConcurrentAction>();
    if (r.Object("associate_users", [&](Reader& s) { ReadUserAction(s, *users); }))
        config.User_associations = users;

    for (const auto& f : ResponseListFields()) {
        auto rules = std::make_shared<ResponseList>();
        // Each rule is filled before the next one is appended, so the reference from emplace_back
        // is not used after the list grows.
        if (r.List(f.key, [&](Reader& e) { ReadResponse(e, rules->emplace_back()); }))
            config.*f.field = rules;
    }
    return error;
}

}  // namespace

// Only Token_Config is filled from the text; the encoded token is made later, by
// MergeConfiguration.
std::expected<std::shared_ptr<Configuration>, std::string> NewConfigurationWithData(
    std::string_view data) {
    // Reports the error before moving it into the result. Neither report ends the process, so the
    // caller decides what a failure means.
    auto fail = [](std::string error) {
        dlog("Failed to parse JSON file");
        dpanic(error);
        return std::unexpected(std::move(error));
    };
    // Keeping the number text is what lets Reader::Int see the digits as written, without a detour
    // through floating point.
    auto document = json::Parse(data, {.keep_number_text = true});
    if (!document) return fail(document.error());
    auto config = std::make_shared<Configuration>();
    if (std::string error = DecodeConfiguration(*document, *config); !error.empty())
        return fail(std::move(error));
    return config;
}

// Replaces whole sections and never mixes their contents: if the target has a stoken with token
// and orgName and the source has one with only orgName, the earlier token text is gone. The
// sections are shared with the source afterwards, not copied.
void MergeConfiguration(Configuration& target, const Configuration& source) {
    if (source.Token_Config) {
        // The encoded token is derived from Token_Config, so it is made anew whenever that section
        // is replaced. An encoding failure is reported and the merge goes on.
        if (auto token = source.Token_Config->encode_token())
            target.token = std::make_shared<const SToken>(std::move(*token));
        else
            dpanic(token.error());
        target.Token_Config = source.Token_Config;
    }
    if (source.License_insertions) target.License_insertions = source.License_insertions;
    if (source.User_associations) target.User_associations = source.User_associations;
    for (const auto& f : ResponseListFields())
        if (source.*f.field) target.*f.field = source.*f.field;
}

// Files are applied in the order given, so a later one wins section by section. The first failure
// drops everything combined so far. With no paths the result is a default Configuration, without
// the generated token of NewConfiguration.
std::expected<std::shared_ptr<Configuration>, std::string> parseConfigurationFiles(
    const std::vector<std::string>& paths) {
    auto combined = std::make_shared<Configuration>();
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        // errno is read at once, before another call can change it.
        if (!file) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
        std::ostringstream text;
        text << file.rdbuf();
        if (file.bad()) return std::unexpected(fmt::format("read {}: {}", path, std::strerror(errno)));
        auto config = NewConfigurationWithData(text.str());
        // A parse or decoding error is passed on as it is, without the file path.
        if (!config) return std::unexpected(config.error());
        MergeConfiguration(*combined, **config);
    }
    return combined;
}

// ---- JSON form --------------------------------------------------------------

namespace {

// Leaves empty text out, so an empty field and an absent one look the same in the output.
void PutText(json::Object& out, std::string_view key, const std::string& text) {
    if (!text.empty()) out.push_back(std::string(key), text);
}

// Writes the number as decimal text, which keeps all 64 bits and is the form Reader::Int reads
// back.
void PutInt(json::Object& out, std::string_view key, std::int64_t n) {
    out.push_back(std::string(key), json::RawNumber{std::to_string(n)});
}

bool IsEmptyList(const json::Value& v) { return v.is_null() || (v.is_array() && v.as_array().empty()); }

json::Value TokenConfigurationToJson(const TokenConfiguration& t) {
    json::Object out;
    PutText(out, "token", t.keys.Token);
    PutText(out, "expDate", t.keys.Exp_date);
    PutText(out, "orgName", t.keys.Org_name);
    PutText(out, "braskId", t.Brask_id);
    PutText(out, "countryCode", t.Country_code);
    return out;
}

// "response" is written even when empty, while the other members appear only when they hold
// something; a count of 0, for instance, is left out.
json::Value ResponseToJson(const Response& rule) {
    json::Object out;
    if (!rule.LicenseAlreadyAssigned.is_null()) out.push_back("license", rule.LicenseAlreadyAssigned);
    if (!IsEmptyList(rule.RegUsersAlreadyAssigned)) out.push_back("users", rule.RegUsersAlreadyAssigned);
    out.push_back("response", rule.Response);
    if (rule.Number_of_repetitions != 0) PutInt(out, "count", rule.Number_of_repetitions);
    PutText(out, "retry_after", rule.RetryAfter);
    return out;
}

// Every member is written, zeros included. A null license is written as null, which Reader::Record
// treats as absent when read back.
json::Value LicenseActionToJson(const LicenseConcurrentAction& a) {
    json::Object out;
    PutInt(out, "initial_delay_in_seconds", a.Initial_delay_in_seconds);
    PutInt(out, "interval_in_seconds", a.Interval_in_seconds);
    PutInt(out, "max_event_count", a.Max_event_count);
    out.push_back("license", a.License);
    PutInt(out, "licenses_per_event", a.Licenses_per_event);
    return out;
}

json::Value UserActionToJson(const UserConcurrentAction& a) {
    json::Object out;
    PutInt(out, "interval_in_seconds", a.Interval_in_seconds);
    PutInt(out, "initial_delay_in_seconds", a.Initial_delay_in_seconds);
    PutInt(out, "max_event_count", a.Max_event_count);
    out.push_back("user_list", a.User_list);
    PutInt(out, "users_per_event", a.Users_per_event);
    return out;
}

}  // namespace

// Writes the token's keys, not its encoded form. Null sections and empty lists are left out, so a
// list read from [] does not reappear.
json::Value ConfigurationToJson(const Configuration& config) {
    json::Object out;
    if (config.Token_Config) out.push_back("stoken", TokenConfigurationToJson(*config.Token_Config));
    if (config.License_insertions && !config.License_insertions->empty()) {
        json::Array list;
        for (const auto& action : *config.License_insertions)
            list.push_back(LicenseActionToJson(*action));
        out.push_back("license_insertions", std::move(list));
    }
    if (config.User_associations)
        out.push_back("associate_users", UserActionToJson(*config.User_associations));
    // Held until the return, so the rules cannot be changed by another holder of the mutex while
    // they are copied into JSON. The sections above are read without it.
    std::lock_guard lock(ScriptedResponseMutex());
    for (const auto& f : ResponseListFields()) {
        const auto& rules = config.*f.field;
        if (!rules || rules->empty()) continue;
        json::Array list;
        for (const auto& rule : *rules) list.push_back(ResponseToJson(rule));
        out.push_back(std::string(f.key), std::move(list));
    }
    return out;
}

}  // namespace kelvox::sim
