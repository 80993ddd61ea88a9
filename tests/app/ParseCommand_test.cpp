#include "app/ParseCommand.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>

namespace quilm {
namespace {

std::string mailFixture(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "mail" / name)
        .string();
}

TEST(ParseCommand, JsonShowsHeaderChosenTextAndParts) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(ParseCommand::run(mailFixture("nested_alternative.eml"), true, out, err), 0)
        << err.str();
    const auto dump = nlohmann::json::parse(out.str());
    EXPECT_EQ(dump["from"], "Alice <alice@example.com>");
    EXPECT_EQ(dump["date"], "2024-07-01T12:00:00Z");
    EXPECT_EQ(dump["body"], "Caf\u00E9 at noon.\rSee you there.\r\r");
    ASSERT_EQ(dump["parts"].size(), 2u);
    EXPECT_EQ(dump["parts"][0]["mimeType"], "image/png");
    EXPECT_EQ(dump["parts"][0]["encodeType"], "base64");
    EXPECT_EQ(dump["parts"][0]["size"], 162);
    EXPECT_EQ(dump["parts"][1]["mimeType"], "text/html");
}

TEST(ParseCommand, TextEscapesControlCharactersAndReportsFailures) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(ParseCommand::run(mailFixture("no_date_dots.eml"), false, out, err), 0);
    EXPECT_NE(out.str().find("body \".leading dot line\\r.single dot kept\\r..\\rplain\\r\""),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("date (none)"), std::string::npos);
    EXPECT_NE(out.str().find("no parts"), std::string::npos);

    std::ostringstream missingOut;
    std::ostringstream missingErr;
    EXPECT_EQ(ParseCommand::run(mailFixture("does-not-exist.eml"), false, missingOut, missingErr),
              1);
    EXPECT_FALSE(missingErr.str().empty());
    EXPECT_TRUE(missingOut.str().empty());
}

} // namespace
} // namespace quilm
