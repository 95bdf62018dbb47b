// Fuzz target: the tokens clients hand back. The input's first line is a
// token text as a request carries it; the rest is the "stoken" section of a
// configuration (the keys of the token in force).
//
// The token text is decoded as each of the four paging tokens and as a
// service token (keys, expiry, the acceptance rule against the configured
// token); the time texts met on the way are parsed and written back.
//
// Properties: nothing crashes; a paging token written from decoded fields
// that its text form can carry (no negative number, no "-" in the pricing
// parameter) decodes to the same fields; the configured token decodes to its
// own keys and is accepted when presented (unless expired); a token is
// accepted only when it is the configured one; a parsed time written back
// parses to the same instant.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "json/binding.h"
#include "simulator/api/paging_token.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/request_values.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/token.h"

namespace {

using namespace kelvox;
using namespace kelvox::sim;
using fuzz::Require;

bool Writable(std::initializer_list<std::int64_t> numbers, std::string_view text = {}) {
    for (auto n : numbers)
        if (n < 0) return false;
    return text.find('-') == std::string_view::npos;
}

template <typename Token, typename Encode, typename Decode>
void CheckPaging(std::string_view text, Encode encode, Decode decode,
                 bool writable_of(const Token&)) {
    auto token = decode(text);
    if (!token) return;
    (void)isAcceptedProcessId(token->pid, ::getpid());
    if (!writable_of(*token)) return;
    auto again = decode(encode(*token));
    Require(again.has_value() && *again == *token, "a paging token decodes to what was written");
}

bool WritableUserBatch(const UserBatchToken& t) {
    return Writable({t.last_index, t.start_ts, t.end_ts, t.total_count, t.total_batch_count,
                     t.include_retired, t.is_initial, t.pid});
}
bool WritableLicenseBatch(const LicenseBatchToken& t) {
    return Writable({t.last_index, t.start_ts, t.end_ts, t.total_count, t.total_batch_count,
                     t.adam_id, t.is_initial, t.pid},
                    t.pricing_param);
}
bool WritableUserSMT(const UserSMTToken& t) {
    return Writable({t.timestamp, t.ir, t.pid});
}
bool WritableLicenseSMT(const LicenseSMTToken& t) {
    return Writable({t.timestamp, t.adam_id, t.pid}, t.pricing_param);
}

void CheckTime(std::string_view text) {
    auto parsed = ParseTimeString(text);
    if (!parsed) return;
    std::string written = FormatTimeAtOffset(parsed->instant, parsed->offset_seconds);
    auto again = ParseTimeString(written);
    Require(again.has_value(), "a written time parses");
    Require(again->instant == parsed->instant, "a written time parses to the same instant");
}

void CheckServiceToken(std::string_view text, const std::optional<SToken>& configured) {
    SToken token{std::string(text)};
    if (auto keys = token.getKeys()) CheckTime(keys->Exp_date);
    (void)token.isExpired(std::chrono::system_clock::now());
    (void)token.willExpire(std::chrono::system_clock::now());
    (void)token.getExpiryDate();
    auto refused = verifyToken(configured ? &*configured : nullptr, std::string(text),
                               std::chrono::system_clock::now());
    if (!refused)
        Require(configured && TrimSpace(text) == configured->text,
                "only the configured token is accepted");
}

std::optional<SToken> Configured(std::string_view section) {
    auto keys = json::Decode<TokenKeys>(section);
    if (!keys) return std::nullopt;
    auto token = encode_token(*keys);
    Require(token.has_value(), "token keys encode");
    // Texts that are not UTF-8 are written with U+FFFD in their place.
    auto written = json::Decode<TokenKeys>(json::Encode(*keys));
    auto decoded = token->getKeys();
    Require(written && decoded && *decoded == *written, "a token decodes to its own keys");
    auto refused = verifyToken(&*token, token->text, std::chrono::system_clock::now());
    Require(!refused || refused->ErrorCode == 9621,
            "the configured token is accepted unless expired");
    return std::move(*token);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvox::sim::OutputStream::StandardOutput().ShowDebugLines(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    std::string_view text = input.Until('\n');
    std::string_view section = input.Rest();
    CheckPaging<UserBatchToken>(text, encodeUserBatchToken, decodeUserBatchToken,
                                WritableUserBatch);
    CheckPaging<LicenseBatchToken>(text, encodeLicenseBatchToken, decodeLicenseBatchToken,
                                   WritableLicenseBatch);
    CheckPaging<UserSMTToken>(text, encodeUserSMTToken, decodeUserSMTToken, WritableUserSMT);
    CheckPaging<LicenseSMTToken>(text, encodeLicenseSMTToken, decodeLicenseSMTToken,
                                 WritableLicenseSMT);
    CheckTime(text);
    CheckServiceToken(text, Configured(section));
    return 0;
}
