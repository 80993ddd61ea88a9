/*
 * Checks DateFormat::parseMailDate against a table of Date header texts, each paired with the
 * expected seconds since the Unix epoch, or nullopt where the text must be refused. Most rows are
 * the same instant, 2002-08-06 05:48:09 UTC, written in a different form, so one expected value
 * checks zones, folding, names and layouts alike.
 */
#include "platform/foundation/DateFormat.h"

#include <gtest/gtest.h>

#include <optional>

namespace quilm {
namespace {

// The Date forms received mail has: RFC 5322, its obsolete syntax and the common broken ones.
TEST(MailDate, EveryFormReadsToTheSameTime) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"Tue, 6 Aug 2002 06:48:09 +0100", 1028612889},
        {"6 Aug 2002 06:48:09 +0100", 1028612889},
        {"Tue,  6 Aug 2002   06:48:09   +0100", 1028612889},
        {"Tue, 06 Aug 2002 05:48:09 GMT", 1028612889},
        {"Tue, 6 Aug 2002 05:48:09 UT", 1028612889},
        {"Tue, 6 Aug 2002 01:48:09 EDT", 1028612889},
        {"Tue, 6 Aug 2002 06:48:09 +0100 (BST)", 1028612889},
        {"Tue, 6 Aug 2002 05:48:09 (GMT)", 1028612889},
        {"Tue, 6 Aug 2002 01:48:09 Eastern Daylight Time", 1028612889},
        {"Tue, 6 Aug 2002 01:48:09 -0400 (Eastern Daylight Time)", 1028612889},
        {"Tue,\r\n 6 Aug 2002\r\n 06:48:09 +0100", 1028612889},
        {"Tuesday, 6 August 2002 06:48:09 +0100", 1028612889},
        {"Tue, 6-Aug-2002 06:48:09 +0100", 1028612889},
        {"2002-08-06T05:48:09Z", 1028612889},
        {"2002-08-06 06:48:09 +0100", 1028612889},
        {"Tue, 6 Aug 2002 06:48:09 +01:00", 1028612889},
        {"Tue, 6 Aug 2002 6:48:09 AM +0100", 1028612889},
        // Two- and three-digit years (RFC 5322 4.3).
        {"Sat, 18 May 02 03:06:12 -0500", 1021709172},
        {"Sun, 2 Jan 49 03:04:05 +0000", 2493169445},
        {"Mon, 2 Jan 50 03:04:05 +0000", -631054555},
        {"Wed, 2 Jan 102 03:04:05 +0000", 1009940645},
        // No zone: read as UTC.
        {"Wed, 1 Aug 2001 14:43:21", 996677001},
        {"Wed Aug  1 14:43:21 2001", 996677001},         // asctime
        {"Wed, 1 Aug 2001 14:43:21 XYZT", 996677001},    // unknown zone name
        {"Wed, 1 Aug 2001 14:43 +0200", 996669780},      // no seconds
        {"Thu, 29 Feb 2024 12:00:00 +0900", 1709175600}, // leap day
        {"Wed, 1 Aug 2001 02:43:21 PM", 996677001},
        {"Wed, 1 Aug 2001 02:43:21 AM", 996633801},
        {"Fri, 31 Dec 1999 23:59:59 -0400", 946699199},
        // No usable parts.
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"Tue, 6 2002 06:48:09", std::nullopt},            // no month
        {"Fri, 30 Feb 2024 12:00:00 +0000", std::nullopt}, // no such day
        {"Tue, 6 Aug 2002 25:48:09 +0100", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The trace names the failing text, since all cases share one assertion.
        EXPECT_EQ(DateFormat::parseMailDate(c.text), c.seconds);
    }
}

} // namespace
} // namespace quilm
