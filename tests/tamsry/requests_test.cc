// How queued JSON requests become the recording procedure's arguments.

#include <gtest/gtest.h>

#include "tamsry/requests.h"

namespace {

using nlohmann::json;
using Tamsry::request_arguments;

// Argument positions, as the procedure numbers them from 1.
enum Arg {
  // The rest count on from here, so the order of the names is what ties them to the procedure's
  // parameters; one added in the middle shifts all that follow.
  kUid3 = 1,
  kEnvtype,
  kDistro,
  // Has no JSON key of its own: it is worked out from DISTRO.
  kMajordistro,
  kContact,
  kKernel,
  kHostname,
  kIpaddr,
  kCurrentusers,
  kTotalUsers,
  kSuspendedUsers,
  kReservedUsers,
  kDomainlessUsers,
  kCurrentdomains,
  // This and the next are both worked out from the single VERSION string.
  kVersionMajor,
  kVersionMinor,
  kUid2Ipaddr,
  kUid2Inodea,
  kUid2Inodeb,
  kLiscid,
  kUid4,
  kHostnamehits,
  // Comes from the queue row's creation time, not from the JSON.
  kLoggedAt
};

// Builds the full argument list and picks one entry. Positions start at 1 and the list at 0, hence
// the subtraction. The text must be valid JSON, as json::parse throws on anything else.
std::string arg(const std::string& request, Arg which,
                const std::optional<std::string>& created_at = "t") {
  return request_arguments(json::parse(request), created_at).at(which - 1);
}

TEST(RequestArguments, AnObjectWithoutKnownKeysGetsEveryDefault) {
  const Tamsry::RequestArguments expected = {"",
                                             "",
                                             "",
                                             "unknown",
                                             "",
                                             "",
                                             "",
                                             "0.0.0.0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0.0.0.0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "0",
                                             "2026-01-02 03:04:05"};
  // The keys "id" and "liscid" are there to be ignored: the licence number is read from the
  // upper-case LISCID.
  EXPECT_EQ(request_arguments(json::parse(R"({"id":"77","liscid":5})"), "2026-01-02 03:04:05"),
            expected);
  EXPECT_EQ(request_arguments(json::parse(R"({"LISCID":null,"DISTRO":null})"), "x")[kLiscid - 1],
            "0")
      << "null is taken as absent";
  // A queue row without a creation time passes "0" as the time.
  EXPECT_EQ(request_arguments(json::object(), std::nullopt)[kLoggedAt - 1], "0");
}

TEST(RequestArguments, EachFieldGoesToItsPlaceWithItsConversion) {
  // The values are chosen so that each conversion shows. User counts are cut to whole numbers, so
  // "4.9" gives 4, -2.7 gives -2, "12abc" gives 12 and true gives 0. The inode 4294967296 is 2^32
  // and wraps to 0. LISCID is passed on in full although it exceeds 32 bits, and IPADDR goes
  // through unchecked, unlike uid2_ipaddr.
  const json request = {{"UNIQID3", "Abc 123"},
                        {"ENVTYPE", "VZ"},
                        {"DISTRO", "CentOS Linux release 7.9.2009 (Core)"},
                        {"CONTACT", "Ops@Example.COM"},
                        {"OSVER", "Linux 5.14"},
                        {"HOSTNAME", "Web1.Example.com"},
                        {"IPADDR", "not checked"},
                        {"CURRENTUSERS", 3},
                        {"TOTAL_USERS", "4.9"},
                        {"SUSPENDED_USERS", -2.7},
                        {"RESERVED_USERS", "12abc"},
                        {"DOMAINLESS_USERS", "abc"},
                        {"CURRENTDOMAINS", true},
                        {"VERSION", "11.86.0.12"},
                        {"uid2_ipaddr", "10.0.0.1"},
                        {"uid2_inodea", -1},
                        {"uid2_inodeb", 4294967296LL},
                        {"LISCID", 123456789012LL},
                        {"UNIQID4", "77"},
                        {"HOSTNAMEHITS", -3}};
  const Tamsry::RequestArguments expected = {"Abc 123",
                                             "VZ",
                                             "centos linux release 7.9.2009 (core)",
                                             "centos linux release 7",
                                             "ops@example.com",
                                             "linux 5.14",
                                             "web1.example.com",
                                             "not checked",
                                             "3",
                                             "4",
                                             "-2",
                                             "12",
                                             "0",
                                             "0",
                                             "86",
                                             "00000012",
                                             "10.0.0.1",
                                             "4294967295",
                                             "0",
                                             "123456789012",
                                             "77",
                                             "-3",
                                             "2026-01-02 03:04:05"};
  EXPECT_EQ(request_arguments(request, "2026-01-02 03:04:05"), expected);
}

TEST(RequestArguments, KeysAreCaseSensitive) {
  EXPECT_EQ(arg(R"({"hostname":"h","UID2_IPADDR":"1.2.3.4","liscid":"9"})", kHostname), "");
  EXPECT_EQ(arg(R"({"UID2_IPADDR":"1.2.3.4"})", kUid2Ipaddr), "0.0.0.0");
}

// Strings go out without their quotes and other types as compact JSON. This holds for LISCID,
// UNIQID4 and HOSTNAMEHITS too: they skip the number conversion of the user counts, so {} stays
// "{}" instead of becoming "0", and no range is applied to -5 or 70000.
TEST(RequestArguments, ValuesOfTheWrongTypeAreWrittenAsText) {
  struct Case {
    std::string request;
    Arg which;
    std::string out;
  };
  const Case cases[] = {
      {R"({"HOSTNAME":42})", kHostname, "42"},
      {R"({"HOSTNAME":1.5})", kHostname, "1.5"},
      {R"({"HOSTNAME":true})", kHostname, "true"},
      {R"({"UNIQID3":{"a":1}})", kUid3, R"({"a":1})"},
      {R"({"ENVTYPE":[1,"x"]})", kEnvtype, R"([1,"x"])"},
      {R"({"LISCID":"12"})", kLiscid, "12"},
      {R"({"LISCID":-5})", kLiscid, "-5"},
      {R"({"LISCID":{}})", kLiscid, "{}"},
      {R"({"UNIQID4":false})", kUid4, "false"},
      {R"({"HOSTNAMEHITS":70000})", kHostnamehits, "70000"},
      {R"({"IPADDR":12})", kIpaddr, "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg(c.request, c.which), c.out) << c.request;
}

// Text is read as far as it forms a number, after leading blanks and an optional sign. "1e3" is
// 1000, but "1e" has no exponent and stops at 1, and "0x10" stops at the x and gives 0. Booleans,
// arrays and objects count as 0.
TEST(Numbers, AreTruncatedTowardZeroAndNonNumbersAreZero) {
  struct Case {
    json value;
    std::string out;
  };
  // -0.5 has to come out as "0", without a minus sign. The largest unsigned and the smallest
  // signed 64-bit integers keep every digit, which a detour through a double would lose, and 1e20
  // is written out in digits rather than with an exponent.
  const Case cases[] = {
      {7, "7"},
      {-7, "-7"},
      {7.99, "7"},
      {-7.99, "-7"},
      {-0.5, "0"},
      {"42", "42"},
      {"  42 users", "42"},
      {"+3", "3"},
      {"-3.9", "-3"},
      {".5", "0"},
      {"1e3", "1000"},
      {"1e", "1"},
      {"0x10", "0"},
      {"abc", "0"},
      {"", "0"},
      {"inf", "0"},
      {true, "0"},
      {false, "0"},
      {json::array({1}), "0"},
      {json::object({{"a", 1}}), "0"},
      {70000, "70000"},
      {18446744073709551615ULL, "18446744073709551615"},
      {-9223372036854775807LL - 1, "-9223372036854775808"},
      {1e20, "100000000000000000000"},
      {"1e99999", "1e99999"},  // no float holds it: left for the server to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(Tamsry::as_number(c.value), c.out) << c.value.dump();
}

// The value is first cut to a whole number and then taken modulo 2^32. So -4294967297, which is -1
// less 2^32, gives 4294967295, and "-2" gives 4294967294. Unlike as_number, text too large for a
// float becomes 0 here, as it has no remainder to take.
TEST(Inodes, AreBroughtIntoTheUnsigned32BitRange) {
  struct Case {
    json value;
    std::string out;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "4294967295"},
      {4294967295LL, "4294967295"},
      {4294967296LL, "0"},
      {4294967297LL, "1"},
      {-4294967297LL, "4294967295"},
      {"123.9", "123"},
      {"-2", "4294967294"},
      {18446744073709551615ULL, "4294967295"},
      {"abc", "0"},
      {"1e99999", "0"},
      {json::object(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tamsry::as_inode(c.value), c.out) << c.value.dump();
}

// The major name runs through the last blank followed by digits and drops what comes after:
// "7.9.2009 (core)" is cut to "7", while "22.04 lts 2" stays whole because its last number is the
// 2. Amazon Enterprise is a case of its own and loses its number.
TEST(Distributions, AreLowerCasedAndGiveTheirMajorDistribution) {
  struct Case {
    std::string distro, lowered, major;
  };
  // A line break may be the blank right before the number, as in "debian\n12", but one earlier in
  // the name makes the result "unknown". The accented and Greek names show that lower-casing
  // covers more than ASCII.
  const Case cases[] = {
      {"Amazon Enterprise Linux 1", "amazon enterprise linux 1", "amazon enterprise"},
      {"amazon enterprise", "amazon enterprise", "amazon enterprise"},
      {"CentOS", "centos", "unknown"},
      {"CentOS Linux release 7.9.2009 (Core)", "centos linux release 7.9.2009 (core)",
       "centos linux release 7"},
      {"Debian 12", "debian 12", "debian 12"},
      {"Ubuntu 22.04 LTS 2", "ubuntu 22.04 lts 2", "ubuntu 22.04 lts 2"},
      {"Rocky\t9.1", "rocky\t9.1", "rocky\t9"},
      {" 9", " 9", "unknown"},  // nothing before the blank
      {"debian\n12", "debian\n12", "debian\n12"},
      {"red hat\nenterprise 8", "red hat\nenterprise 8", "unknown"},
      {"", "", "unknown"},
      {"ÉCOLE Linux 3", "école linux 3", "école linux 3"},
      {"ΣΥΣΤΗΜΑ 1", "συστημα 1", "συστημα 1"},
  };
  for (const auto& c : cases) {
    // Building the request through the JSON library escapes the tabs and line breaks, which must
    // not stand raw inside a JSON string.
    const std::string request = json{{"DISTRO", c.distro}}.dump();
    // Both arguments come from the same DISTRO value, and the major one is cut from the
    // lower-cased text.
    EXPECT_EQ(arg(request, kDistro), c.lowered) << c.distro;
    EXPECT_EQ(arg(request, kMajordistro), c.major) << c.distro;
  }
}

TEST(LowerCase, ReadsOnlyWellFormedUtf8AndCopiesAnyOtherByte) {
  // The byte strings are written out because most are not valid UTF-8. The first is split in two
  // so that the C of "COLE" is not read as a further hex digit. C1 81 and E0 81 81 would both
  // decode to 0x41, "A", if overlong forms were accepted. After the surrogate the X is still
  // lowered, so a bad sequence does not stop the rest.
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},
      {"\xC1\x81", "\xC1\x81"},          // an overlong "A"
      {"\xE0\x81\x81", "\xE0\x81\x81"},  // another one
      {"\xED\xA0\x80X", "\xED\xA0\x80x"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // past U+10FFFF
      {"\xC3", "\xC3"},                  // cut short
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I, four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Tamsry::lower_case(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Uid2Address, KeepsWellFormedAddressesAndMarksTheRest) {
  struct Case {
    json value;
    std::string out;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},   {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", "010.0.0.1"}, {"300.1.1.1", "0.0.0.10"},
      {"1.1.1.0256", "0.0.0.10"}, {"1.1.1.99999999999999999999", "0.0.0.10"},
      {"abc", "0.0.0.11"},        {"1.2.3", "0.0.0.11"},
      {"1.2.3.4.5", "0.0.0.11"},  {"1.2..4", "0.0.0.11"},
      {" 1.2.3.4", "0.0.0.11"},   {"1.2.3.4\n", "0.0.0.11"},
      {"1.2.3.٤", "0.0.0.11"},  // an Arabic-Indic digit
      {"", "0.0.0.11"},           {12, "0.0.0.11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg(json{{"uid2_ipaddr", c.value}}.dump(), kUid2Ipaddr), c.out) << c.value.dump();
  }
}

TEST(Version, GivesMajorAndPaddedMinor) {
  struct Case {
    json version;
    std::string major, minor;
  };
  const Case cases[] = {
      {"11.86.0.12", "86", "00000012"},
      {"11.86.0", "11", "00860000"},
      {"86.0.12", "86", "00000012"},
      {"11.68.12345.7", "68", "123450007"},
      {"11.68.0012.7", "68", "00120007"},
      {"12.86.0.12", "0", "0"},
      {"11.86", "0", "0"},
      {"11.86.0.12.1", "0", "0"},
      {"11.86.x.12", "0", "0"},
      {"", "0", "0"},
      {11.86, "0", "0"},
  };
  for (const auto& c : cases) {
    const std::string request = json{{"VERSION", c.version}}.dump();
    EXPECT_EQ(arg(request, kVersionMajor), c.major) << c.version.dump();
    EXPECT_EQ(arg(request, kVersionMinor), c.minor) << c.version.dump();
  }
}

// The mark depends on the major version and on the last word of the id. Below 68, a last word of
// three or more characters that is not a plain number is replaced by the legacy text: "xyz9" is,
// "1234" and "xy" are not. An id without a blank, or ending in one, stays as it is.
TEST(Uid3, OldVersionsMarkLegacyVirtuozzoIds) {
  struct Case {
    std::string uid3, version, out;
  };
  const std::string legacy = "legacy virtuozzo id";
  const Case cases[] = {
      {"abc def 1234", "11.66.0.1", "abc def 1234"},
      {"abc def xyz9", "11.66.0.1", legacy},
      {"abc def xyz9", "11.68.0.1", "abc def xyz9"},
      {"abc def 1234", "11.68.0.1", "abc def 1234"},
      {"abc def xyz9", "11.67.9.9", legacy},
      {"abc def xyz9", "", legacy},  // no version is version 0
      {"abc def xy", "", "abc def xy"},
      {"abcxyz9", "", "abcxyz9"},
      {"abc xyz9 ", "", "abc xyz9 "},
      {"abc\txyz", "", legacy},
      {"abc éé9", "", legacy},
      {"abc éé", "", "abc éé"},  // two characters in four bytes
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const std::string request = json{{"UNIQID3", c.uid3}, {"VERSION", c.version}}.dump();
    EXPECT_EQ(arg(request, kUid3), c.out) << c.uid3 << " / " << c.version;
  }
}

// Being valid JSON is not enough: arrays, strings, numbers, null and true are refused as well,
// because the arguments are looked up by key. A missing text gives no request either, and neither
// does text after the closing brace.
TEST(ParseRequest, AcceptsOnlyJsonObjects) {
  struct Case {
    std::optional<std::string> text;
    bool parsed;
  };
  const Case cases[] = {
      {R"({"LISCID":1})", true},
      {"{}", true},
      {" \n{\"a\":[1,{\"b\":null}]} ", true},
      {std::nullopt, false},
      {"", false},
      {"{\"LISCID\":1", false},  // truncated
      {"{LISCID:1}", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"42", false},
      {"null", false},
      {"true", false},
      {std::string("{\"HOSTNAME\":\"caf\xe9\"}"), false},  // Latin-1, not UTF-8
      {"{\"a\":1} trailing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tamsry::parse_request(c.text).has_value(), c.parsed) << c.text.value_or("(NULL)");
  }
}

TEST(ParseRequest, RefusesDeepNestingButNotDeepLookingStrings) {
  // The object itself counts as one level, so depth 3 gives {"a":[[]]}: one object and two arrays.
  const auto nested = [](std::size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(Tamsry::parse_request(nested(Tamsry::kMaxJsonDepth)));
  // One level past the limit is refused, although the text is well-formed JSON.
  EXPECT_FALSE(Tamsry::parse_request(nested(Tamsry::kMaxJsonDepth + 1)));
  // A million open brackets must give a plain refusal and not use up the stack through recursion.
  EXPECT_FALSE(Tamsry::parse_request(std::string(1000000, '[')));
  // Brackets inside a string are not nesting. The escaped quote after them must not be taken for
  // the end of the string, or the depth count would lose its place.
  EXPECT_TRUE(Tamsry::parse_request("{\"a\":\"" + std::string(100000, '[') + "\\\"\"}"));
}

TEST(ParseRequest, TakesAMegabyteRow) {
  const std::string big = json{{"HOSTNAME", std::string(1 << 20, 'h')}, {"LISCID", 5}}.dump();
  const auto request = Tamsry::parse_request(big);
  ASSERT_TRUE(request);
  // The size is checked after lower-casing and conversion, so it shows that all 1048576 bytes
  // reach the argument without being cut.
  EXPECT_EQ(request_arguments(*request, "t")[kHostname - 1].size(), 1u << 20);
}

}  // namespace
