#include <gtest/gtest.h>

#include "simulator/common/base64.h"

namespace kelvox::sim {
namespace {

TEST(Base64Test, EncodesAndDecodesStandardForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x80", "//6A"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        auto back = Base64Decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(*back, plain);
    }
    EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64Test, RefusesMalformedText) {
    for (const char* text :
         {"Zm9", "Zm9vY", "Z===", "Zm=v", "Zm8=Zm8=", "Zm 9v", "Zm9v!", "-_8="}) {
        auto decoded = Base64Decode(text);
        EXPECT_FALSE(decoded) << text;
        if (!decoded) {
            EXPECT_NE(decoded.error().find("illegal base64 data"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kelvox::sim
