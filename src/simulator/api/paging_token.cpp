#include "simulator/api/paging_token.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "simulator/common/base64.h"
#include "simulator/common/integers.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

// Reads the fields of a decoded token text in order. The first integer is
// required; later ones default to 0 when the text has no such field.
class FieldReader {
public:
    // Splits at every dash, so even an empty text gives one field. The fields are views into the
    // text, which must outlive the reader.
    explicit FieldReader(std::string_view text) {
        std::size_t start = 0;
        while (true) {
            std::size_t dash = text.find('-', start);
            // For the last field dash is npos, and substr cuts the oversized length down to the
            // end of the text.
            fields_.push_back(text.substr(start, dash - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
    }

    bool Int(std::int64_t& out) {
        if (!error_.empty() || next_ >= fields_.size()) return error_.empty();
        auto parsed = ParseInt64(fields_[next_++]);
        if (!parsed)
            error_ = parsed.error();
        else
            out = *parsed;
        return error_.empty();
    }

    bool Int16(int& out) {
        std::int64_t wide = 0;
        // Taken before Int moves next_ on, because the range error quotes the field's text.
        std::string_view field = next_ < fields_.size() ? fields_[next_] : "";
        if (!Int(wide)) return false;
        if (wide < -32768 || wide > 32767) {
            error_ = fmt::format("parsing \"{}\": value out of range", field);
            return false;
        }
        out = static_cast<int>(wide);
        return true;
    }

    bool Text(std::string& out) {
        if (!error_.empty()) return false;
        // Makes an owned copy, since the view ends with the decoded text in Decode.
        if (next_ < fields_.size()) out = std::string(fields_[next_++]);
        return true;
    }

    const std::string& error() const { return error_; }

private:
    std::vector<std::string_view> fields_;
    std::size_t next_ = 0;
    std::string error_;
};

// Decodes Base64 and hands the field reader to `read`, which fills a token;
// any error yields the error alone.
template <typename Token, typename Read>
std::expected<Token, std::string> Decode(std::string_view encoded, Read read) {
    auto text = Base64Decode(encoded);
    if (!text) return std::unexpected(text.error());
    FieldReader fields(*text);
    Token token;
    // The chain's own result is not needed: a failure stays in fields, and the half-filled token
    // is then dropped.
    read(fields, token);
    if (!fields.error().empty()) return std::unexpected(fields.error());
    return token;
}

// A batch token whose position or counts are negative is refused: no
// listing makes one.
template <typename Token>
std::expected<Token, std::string> InRange(std::expected<Token, std::string> token) {
    if (token && (token->last_index < 0 || token->total_count < 0 || token->total_batch_count < 0))
        return std::unexpected(std::string("negative position or count in a batch token"));
    return token;
}

}  // namespace

std::string encodeUserBatchToken(const UserBatchToken& t) {
    // The order must match the decoder's chain, since the fields carry no names.
    return Base64Encode(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", t.last_index, t.start_ts, t.end_ts,
                                    t.total_count, t.total_batch_count, t.include_retired,
                                    t.is_initial, t.pid));
}

std::expected<UserBatchToken, std::string> decodeUserBatchToken(std::string_view batchToken) {
    return InRange(Decode<UserBatchToken>(batchToken, [](FieldReader& f, UserBatchToken& t) {
        f.Int(t.last_index) && f.Int(t.start_ts) && f.Int(t.end_ts) && f.Int(t.total_count) &&
            f.Int(t.total_batch_count) && f.Int(t.include_retired) && f.Int16(t.is_initial) &&
            f.Int(t.pid);
    }));
}

std::string encodeLicenseBatchToken(const LicenseBatchToken& t) {
    return Base64Encode(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}-{}", t.last_index, t.start_ts,
                                    t.end_ts, t.total_count, t.total_batch_count, t.adam_id,
                                    t.pricing_param, t.is_initial, t.pid));
}

std::expected<LicenseBatchToken, std::string> decodeLicenseBatchToken(std::string_view batchToken) {
    return InRange(Decode<LicenseBatchToken>(batchToken, [](FieldReader& f, LicenseBatchToken& t) {
        f.Int(t.last_index) && f.Int(t.start_ts) && f.Int(t.end_ts) && f.Int(t.total_count) &&
            f.Int(t.total_batch_count) && f.Int(t.adam_id) && f.Text(t.pricing_param) &&
            f.Int16(t.is_initial) && f.Int(t.pid);
    }));
}

std::string encodeUserSMTToken(const UserSMTToken& t) {
    // Timestamp 1, ir 2 and pid 3 make "1-2-3", which is sent as "MS0yLTM=".
    return Base64Encode(fmt::format("{}-{}-{}", t.timestamp, t.ir, t.pid));
}

std::expected<UserSMTToken, std::string> decodeUserSMTToken(std::string_view smtToken) {
    return Decode<UserSMTToken>(smtToken, [](FieldReader& f, UserSMTToken& t) {
        f.Int(t.timestamp) && f.Int(t.ir) && f.Int(t.pid);
    });
}

std::string encodeLicenseSMTToken(const LicenseSMTToken& t) {
    return Base64Encode(fmt::format("{}-{}-{}-{}", t.timestamp, t.adam_id, t.pricing_param, t.pid));
}

std::expected<LicenseSMTToken, std::string> decodeLicenseSMTToken(std::string_view smtToken) {
    return Decode<LicenseSMTToken>(smtToken, [](FieldReader& f, LicenseSMTToken& t) {
        f.Int(t.timestamp) && f.Int(t.adam_id) && f.Text(t.pricing_param) && f.Int(t.pid);
    });
}

bool isAcceptedProcessId(std::int64_t pid, std::int64_t own) {
    // The wildcard counts only in the token's pid, not in own.
    return pid == own || pid == kAnyProcessId;
}

}  // namespace kelvox::sim
