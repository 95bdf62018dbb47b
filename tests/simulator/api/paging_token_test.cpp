#include <gtest/gtest.h>

#include <limits>

#include "simulator/api/paging_token.h"
#include "simulator/common/base64.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

TEST(PagingTokenTest, UserBatchTokenHasTheDocumentedTextForm) {
    UserBatchToken t{600, 0, 1476000000, 1000, 2, 1, 1, 4242};
    std::string encoded = encodeUserBatchToken(t);
    EXPECT_EQ(*Base64Decode(encoded), "600-0-1476000000-1000-2-1-1-4242");
    auto back = decodeUserBatchToken(encoded);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
}

TEST(PagingTokenTest, EveryKindRoundTrips) {
    LicenseBatchToken lb{1200, 10, 20, 1500, 3, 408709785, "STDQ", 0, 77};
    EXPECT_EQ(*Base64Decode(encodeLicenseBatchToken(lb)), "1200-10-20-1500-3-408709785-STDQ-0-77");
    EXPECT_EQ(*decodeLicenseBatchToken(encodeLicenseBatchToken(lb)), lb);

    UserSMTToken us{1476000000, 0, kAnyProcessId};
    // The wildcard id is written as an ordinary number, the largest signed 64-bit value, so the
    // decoder needs no special form for it.
    EXPECT_EQ(*Base64Decode(encodeUserSMTToken(us)), "1476000000-0-9223372036854775807");
    EXPECT_EQ(*decodeUserSMTToken(encodeUserSMTToken(us)), us);

    LicenseSMTToken ls{1476000000, 5, "PLUS", 9};
    EXPECT_EQ(*Base64Decode(encodeLicenseSMTToken(ls)), "1476000000-5-PLUS-9");
    EXPECT_EQ(*decodeLicenseSMTToken(encodeLicenseSMTToken(ls)), ls);

    // An empty text field puts two dashes side by side, "7-0--9". The decoder must read an empty
    // field and then 9, not a minus sign.
    LicenseSMTToken no_filter{7, 0, "", 9};
    EXPECT_EQ(*decodeLicenseSMTToken(encodeLicenseSMTToken(no_filter)), no_filter);
}

TEST(PagingTokenTest, MissingFieldsAreZeroAndExtraFieldsIgnored) {
    auto one = decodeUserBatchToken(Base64Encode("600"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, (UserBatchToken{600, 0, 0, 0, 0, 0, 0, 0}));

    auto lic = decodeLicenseBatchToken(Base64Encode("5-1"));
    ASSERT_TRUE(lic);
    // A missing text field becomes an empty string, just as missing numbers become 0.
    EXPECT_EQ(*lic, (LicenseBatchToken{5, 1, 0, 0, 0, 0, "", 0, 0}));

    auto extra = decodeUserSMTToken(Base64Encode("1-2-3-4-5"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (UserSMTToken{1, 2, 3}));
}

TEST(PagingTokenTest, RefusesWhatDoesNotDecode) {
    const char* user_batch_texts[] = {
        "600--5-0-0-0-0-1-1",      // negative field after the first
        "-600-0-0-0-0-0-1-1",      // negative first field
        "600-0-0-0-0-0-32768-1",   // is_initial beyond 16 bits
        "600-0-0-0-0-0--32769-1",  // (and below)
        "600-x-0",                 // not a number
        "",                        // no first field
    };
    for (const char* text : user_batch_texts)
        EXPECT_FALSE(decodeUserBatchToken(Base64Encode(text))) << text;
    EXPECT_TRUE(decodeUserBatchToken(Base64Encode("600-0-0-0-0-0-32767-1")));
    EXPECT_TRUE(decodeUserBatchToken(Base64Encode("600-0-0-0-0-0-+5-1")));

    EXPECT_FALSE(decodeLicenseBatchToken(Base64Encode("1-2-3-4-5-6-STDQ-70000-1")));
    EXPECT_FALSE(decodeLicenseSMTToken(Base64Encode("1-x")));
    for (const char* garbage : {"not base64!", "AAA", "=AAA"}) {
        EXPECT_FALSE(decodeUserBatchToken(garbage)) << garbage;
        EXPECT_FALSE(decodeLicenseBatchToken(garbage)) << garbage;
        EXPECT_FALSE(decodeUserSMTToken(garbage)) << garbage;
        EXPECT_FALSE(decodeLicenseSMTToken(garbage)) << garbage;
    }
}

TEST(PagingTokenTest, AcceptsOwnProcessAndTheWildcardOnly) {
    EXPECT_TRUE(isAcceptedProcessId(4242, 4242));
    EXPECT_TRUE(isAcceptedProcessId(kAnyProcessId, 4242));
    EXPECT_FALSE(isAcceptedProcessId(4243, 4242));
    // Zero is what a missing number decodes to, and it must not act as a second wildcard.
    EXPECT_FALSE(isAcceptedProcessId(0, 4242));
}

// No listing makes a batch token with a negative position or count; one
// that carries one is refused like any token that does not decode.
TEST(PagingTokenTest, NegativePositionsAndCountsAreRefused) {
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char* text : {"-1-0-0-10-1-1-1-7", "0-0-0--5-1-1-1-7", "0-0-0-10--1-1-1-7"}) {
        EXPECT_FALSE(decodeUserBatchToken(Base64Encode(text))) << text;
    }
    EXPECT_FALSE(
        decodeLicenseBatchToken(encodeLicenseBatchToken({kMin, 0, 0, 1000, 2, 0, "", 1, 7})));
    EXPECT_TRUE(decodeLicenseBatchToken(encodeLicenseBatchToken({0, 0, 0, 0, 0, 0, "", 1, 7})));
}

}  // namespace
}  // namespace kelvox::sim
