// The release line of a manifest and its UTC times.
#include "updater/manifest/release_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tests/updater/support/release_problem.h"

namespace {

using namespace std::chrono_literals;
using updater::ReleaseProblem;
using updatertest::refusal;

TEST(UtcTime, ReadsExactlyTheOneFormAndWritesIt) {
  using std::chrono::sys_days;
  // Each pair is checked both ways. 2024 is a leap year, so 29 February is good, and the zero time
  // is the start of 1970. The last two lie past April 2262, where a signed 64-bit count of
  // nanoseconds ends, so the times must not pass through nanoseconds.
  const std::pair<const char*, std::chrono::sys_seconds> good[] = {
      {"2026-12-15T10:09:03Z", sys_days(std::chrono::year(2026) / 12 / 15) + 10h + 9min + 3s},
      {"2024-02-29T23:59:59Z", sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s},
      {"1970-01-01T00:00:00Z", std::chrono::sys_seconds{}},
      {"2262-04-12T00:00:00Z", sys_days(std::chrono::year(2262) / 4 / 12)},
      {"9999-12-31T23:59:59Z", sys_days(std::chrono::year(9999) / 12 / 31) + 23h + 59min + 59s},
  };
  for (const auto& [text, time] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(updater::parseUtc(text), time);
    EXPECT_EQ(updater::formatUtc(time), text);
  }
  // The form is fixed to the character: "+026-01-01T00:00:00Z" is as long as a good time but has a
  // sign in place of a digit. 2026 has no 29 February, and second 60 is refused, so a leap second
  // cannot be written.
  for (const char* text :
       {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
        "2026-01-01T00:00:60Z", "2026-1-01T00:00:00Z", "2026-01-01T00:00:00z",
        "2026-01-01T00:00:00", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00+00:00",
        "2026-01-01T00:00:00Z ", "+026-01-01T00:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(updater::parseUtc(text), std::nullopt);
  }
}

TEST(ReleaseLine, IsALineWithoutCommaOpenedByTheTag) {
  // The tag must be followed by a blank, a tab, the line end or nothing. Whether the items are
  // good is left to parseReleaseLine, so "serial=x" makes a release line here and is refused
  // there.
  for (const char* line : {"#brannix serial=1\n", "#brannix\tserial=1\r\n", "#brannix",
                           "#brannix\n", "#brannix serial=x"}) {
    EXPECT_TRUE(updater::isReleaseLine(line)) << line;
  }
  // A comma rules the line out even after the right tag: it then has the form of a file line.
  for (const char* line : {"#brannixx serial=1\n", " #brannix serial=1", "# brannix serial=1",
                           "#brannix serial=1,x\n", "#Brannix serial=1", "a,b\n", ""}) {
    EXPECT_FALSE(updater::isReleaseLine(line)) << line;
  }
}

TEST(ReleaseLine, ReadsSerialAndExpiryAndIgnoresOtherKeys) {
  const auto expiry = *updater::parseUtc("2027-01-02T03:04:05Z");
  // Items may come in any order, with one or more blanks or tabs between them. Leading zeros do
  // not count: 007 is 7. 18446744073709551615 is the largest unsigned number of 64 bits. An
  // unknown key may have an empty value, as note= does.
  const struct {
    const char* line;
    std::uint64_t serial;
    std::optional<std::chrono::sys_seconds> expires;
  } cases[] = {
      {"#brannix serial=5\n", 5, std::nullopt},
      {"#brannix serial=20261215100903 expires=2027-01-02T03:04:05Z\r\n", 20261215100903, expiry},
      {"#brannix\texpires=2027-01-02T03:04:05Z  serial=007\t", 7, expiry},
      {"#brannix channel=beta serial=18446744073709551615 note=", 18446744073709551615u,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const updater::ReleaseInfo release = updater::parseReleaseLine(c.line);
    EXPECT_EQ(release.serial, c.serial);
    EXPECT_EQ(release.expires, c.expires);
  }
}

TEST(ReleaseLine, RefusesAMissingOrMalformedSerialAndBadItems) {
  // NoSerial is for a line without the key; "serial=" has the key but no number and is malformed.
  // So are 18446744073709551616, one past 64 bits, an item without an equals sign such as
  // "latest", and a key given twice, even with the same value.
  const std::pair<const char*, ReleaseProblem> cases[] = {
      {"#brannix\n", ReleaseProblem::NoSerial},
      {"#brannix expires=2027-01-02T03:04:05Z\n", ReleaseProblem::NoSerial},
      {"#brannix serial=\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=abc\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=-1\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=+1\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=18446744073709551616\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 serial=2\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 latest\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 expires=tomorrow\n", ReleaseProblem::MalformedReleaseLine},
      {"#brannix serial=1 expires=2027-01-02T03:04:05Z expires=2027-01-02T03:04:05Z\n",
       ReleaseProblem::MalformedReleaseLine},
  };
  for (const auto& [line, problem] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(refusal([&] { updater::parseReleaseLine(line); }), problem);
  }
}

TEST(ReleaseLine, WrittenAsItIsRead) {
  const updater::ReleaseInfo release{42, *updater::parseUtc("2027-01-02T03:04:05Z")};
  EXPECT_EQ(updater::formatReleaseLine(release),
            "#brannix serial=42 expires=2027-01-02T03:04:05Z\n");
  EXPECT_EQ(updater::formatReleaseLine({9, std::nullopt}), "#brannix serial=9\n");
  const updater::ReleaseInfo again = updater::parseReleaseLine(updater::formatReleaseLine(release));
  EXPECT_EQ(again.serial, release.serial);
  EXPECT_EQ(again.expires, release.expires);
}

TEST(SerialWarning, OnlyForASerialOutOfTheToolsFormOrFarAhead) {
  using std::chrono::sys_days;
  const std::chrono::sys_seconds now = sys_days(std::chrono::year(2026) / 12 / 16) + 1h;
  // Counted from 16 December 2026, 01:00, the serial 20271216010000 is 365 days ahead and passes;
  // one day more is warned of. 18446744073709551615 is a far larger number still, but it cannot be
  // read as a time, so it gets the message about the form.
  const struct {
    std::uint64_t serial;
    const char* said;  // nullptr: no warning
  } cases[] = {
      {20261216010000, nullptr},                  // now
      {20200101000000, nullptr},                  // the past
      {20271216010000, nullptr},                  // a year ahead
      {20271217010000, "more than a year past"},  // a day more
      {99991231235959, "more than a year past"},
      {18446744073709551615u, "not a UTC time as YYYYMMDDHHMMSS"},
      {7, "not a UTC time as YYYYMMDDHHMMSS"},
      {20261301000000, "not a UTC time as YYYYMMDDHHMMSS"},  // month 13
      {20260230000000, "not a UTC time as YYYYMMDDHHMMSS"},  // 30 February
      {20261216240000, "not a UTC time as YYYYMMDDHHMMSS"},  // hour 24
      {2026121601000, "not a UTC time as YYYYMMDDHHMMSS"},   // 13 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::optional<std::string> warning = updater::serialWarning(c.serial, now);
    if (c.said == nullptr) {
      EXPECT_EQ(warning, std::nullopt);
    } else {
      ASSERT_TRUE(warning);
      EXPECT_NE(warning->find(c.said), std::string::npos) << *warning;
      // The warning has to quote the serial itself, in whichever of the two ways it is worded.
      EXPECT_NE(warning->find(std::to_string(c.serial)), std::string::npos) << *warning;
    }
  }
}

}  // namespace
