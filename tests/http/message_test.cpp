#include "http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvox::http {
namespace {

// Field names match without regard to ASCII case, and only to ASCII case.
TEST(HeadersTest, NamesMatchWithoutRegardToAsciiCase) {
    Headers headers;
    headers.add("Content-Type", "application/json");
    headers.add("X-Caf\xC3\xA9", "1");
    struct Case {
        const char* name;
        bool found;
    };
    for (const Case& c :
         {Case{"Content-Type", true}, Case{"content-type", true}, Case{"CONTENT-TYPE", true},
          Case{"Content-Typ", false}, Case{"Content_Type", false}, Case{"x-caf\xC3\xA9", true},
          Case{"X-CAF\xC3\x89", false}, Case{"Content-Type ", false}}) {
        EXPECT_EQ(headers.contains(c.name), c.found) << c.name;
        EXPECT_EQ(headers.get(c.name).empty(), !c.found) << c.name;
    }
    headers.set("content-TYPE", "text/plain");
    ASSERT_EQ(headers.fields().size(), 2u);
    EXPECT_EQ(headers.get("Content-Type"), "text/plain");
}

}  // namespace
}  // namespace kelvox::http
