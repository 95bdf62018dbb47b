// Fuzz target: request bodies. The input is a JSON text as a client sends it.
// It is parsed in every mode the program uses, written back in every layout,
// and decoded into each request record of the API (and the lists the
// administrative routes and the -input file take), whose identifiers are then
// read the way the operations read them.
//
// Properties: nothing crashes; what parses writes as JSON that parses again
// and writes the same, and reading a value again without its text (RoundTrip)
// gives what parsing its written text gives; a decoded record encodes to a text that decodes to a
// record encoding the same (once texts that are not UTF-8 have been
// replaced).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/binding.h"
#include "json/json.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/license_api.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/api/user_api.h"
#include "simulator/common/document_numbers.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/request_values.h"
#include "simulator/common/settings.h"

namespace {

using namespace kelvox;
using fuzz::Require;

// Reading sorts object members by key, so a value built in field order
// settles after one round; from then on writing and reading keep it.
void CheckWriting(const json::Value& value) {
    auto written = json::Parse(json::Write(value));
    auto reread = json::RoundTrip(value);
    Require(written.has_value() == reread.has_value() && (!written || *written == *reread),
            "rereading a value equals parsing its written text");
    for (auto layout : {json::Layout::Compact, json::Layout::OneSpace, json::Layout::TwoSpaces}) {
        auto read = json::Parse(json::Write(value, layout), {.keep_number_text = true});
        Require(read.has_value(), "a written value parses");
        std::string text = json::Write(*read, layout);
        auto again = json::Parse(text, {.keep_number_text = true});
        Require(again.has_value() && *again == *read, "a written value reads as it was");
        Require(json::Write(*again, layout) == text, "a written value writes the same again");
    }
}

void CheckParsing(std::string_view text) {
    for (bool keep : {false, true})
        for (bool limit : {false, true})
            if (auto value = json::Parse(text, {.keep_number_text = keep, .limit_memory = limit}))
                CheckWriting(*value);
}

// The identifier readings of the operations.
void ReadIdentifier(const json::Value& value) {
    (void)sim::GetIntValue(value);
    (void)sim::readUserIdArguments(value, "");
    (void)sim::GetDocSize(value);
}

void ReadIdentifiers(const sim::Associate_License_Request& r) {
    for (const auto* v : {&r.UserId, &r.AdamId, &r.LicenseId}) ReadIdentifier(*v);
    (void)sim::pricingParamOrStandard(r.PricingParam);
}
void ReadIdentifiers(const sim::Disassociate_License_Request& r) {
    ReadIdentifier(r.LicenseId);
}
void ReadIdentifiers(const sim::Get_ZOL_Licenses_Request& r) {
    ReadIdentifier(r.AdamId);
    ReadIdentifier(r.OverrideIndex);
}
void ReadIdentifiers(const sim::Get_ZOL_Users_Request& r) {
    ReadIdentifier(r.IncludeRetired);
    ReadIdentifier(r.OverrideIndex);
}
void ReadIdentifiers(const sim::Get_ZOL_User_Request& r) {
    ReadIdentifier(r.UserId);
}
void ReadIdentifiers(const sim::Retire_User_Request& r) {
    ReadIdentifier(r.UserId);
}
void ReadIdentifiers(const sim::Edit_User_Request& r) {
    ReadIdentifier(r.UserId);
}
template <typename T>
void ReadIdentifiers(const T&) {}

template <typename T>
void CheckRecord(std::string_view text) {
    auto record = json::Decode<T>(text);
    if (!record) return;
    ReadIdentifiers(*record);
    // Texts that are not UTF-8 are written with U+FFFD in their place (map
    // keys may then meet), so the record settles after one round.
    auto settled = json::Decode<T>(json::Encode(*record));
    Require(settled.has_value(), "an encoded record decodes");
    std::string encoded = json::Encode(*settled);
    auto again = json::Decode<T>(encoded);
    Require(again.has_value(), "an encoded record decodes again");
    Require(json::Encode(*again) == encoded, "a decoded record encodes the same");
    CheckWriting(json::ToValue(*record));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvox::sim::OutputStream::StandardOutput().ShowDebugLines(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckParsing(text);
    CheckRecord<sim::Register_User_Request>(text);
    CheckRecord<sim::Get_ZOL_User_Request>(text);
    CheckRecord<sim::Get_ZOL_Users_Request>(text);
    CheckRecord<sim::Get_ZOL_Licenses_Request>(text);
    CheckRecord<sim::Get_ZOL_Assets_Request>(text);
    CheckRecord<sim::Retire_User_Request>(text);
    CheckRecord<sim::Associate_License_Request>(text);
    CheckRecord<sim::Disassociate_License_Request>(text);
    CheckRecord<sim::Edit_User_Request>(text);
    CheckRecord<sim::Manage_Licenses_Request>(text);
    CheckRecord<sim::Client_Config_Request>(text);
    CheckRecord<std::vector<std::string>>(text);
    CheckRecord<std::map<std::string, std::vector<std::string>>>(text);
    return 0;
}
