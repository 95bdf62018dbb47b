// Paging tokens of the listing endpoints: opaque continuation texts that the
// simulator hands to clients and reads back. Each is the standard Base64 of
// decimal fields (and the pricing-parameter text) joined by "-"; the last
// field is the process id of the simulator that made it:
//   user batch
//   last_index-start_ts-end_ts-total_count-total_batch_count-include_retired-is_initial-pid license
//   batch
//   last_index-start_ts-end_ts-total_count-total_batch_count-adam_id-pricing_param-is_initial-pid
//   user since-modified timestamp-ir-pid
//   license since-mod.  timestamp-adam_id-pricing_param-pid
// Decoding: the first field must parse; later fields the text lacks are 0
// (empty text for the pricing parameter), extra fields are ignored, and
// is_initial must fit a signed 16-bit integer; a batch token's last_index,
// total_count and total_batch_count must not be negative.
//
// Used by the user and license listings. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvox::sim {

// Process id that every simulator accepts in a paging token.
inline constexpr std::int64_t kAnyProcessId = 9223372036854775807;

struct UserBatchToken {
    std::int64_t last_index = 0;
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;
    std::int64_t total_count = 0;
    std::int64_t total_batch_count = 0;
    std::int64_t include_retired = 0;
    int is_initial = 0;
    std::int64_t pid = 0;
    bool operator==(const UserBatchToken&) const = default;
};

struct LicenseBatchToken {
    std::int64_t last_index = 0;
    std::int64_t start_ts = 0;
    std::int64_t end_ts = 0;
    std::int64_t total_count = 0;
    std::int64_t total_batch_count = 0;
    std::int64_t adam_id = 0;
    std::string pricing_param;
    int is_initial = 0;
    std::int64_t pid = 0;
    bool operator==(const LicenseBatchToken&) const = default;
};

struct UserSMTToken {
    std::int64_t timestamp = 0;
    std::int64_t ir = 0;
    std::int64_t pid = 0;
    bool operator==(const UserSMTToken&) const = default;
};

struct LicenseSMTToken {
    std::int64_t timestamp = 0;
    std::int64_t adam_id = 0;
    std::string pricing_param;
    std::int64_t pid = 0;
    bool operator==(const LicenseSMTToken&) const = default;
};

std::string encodeUserBatchToken(const UserBatchToken& token);
std::expected<UserBatchToken, std::string> decodeUserBatchToken(std::string_view batchToken);

std::string encodeLicenseBatchToken(const LicenseBatchToken& token);
std::expected<LicenseBatchToken, std::string> decodeLicenseBatchToken(std::string_view batchToken);

std::string encodeUserSMTToken(const UserSMTToken& token);
std::expected<UserSMTToken, std::string> decodeUserSMTToken(std::string_view smtToken);

std::string encodeLicenseSMTToken(const LicenseSMTToken& token);
std::expected<LicenseSMTToken, std::string> decodeLicenseSMTToken(std::string_view smtToken);

// True when a token made by process `pid` may be used by process `own`, or
// carries kAnyProcessId.
bool isAcceptedProcessId(std::int64_t pid, std::int64_t own);

}  // namespace kelvox::sim
