#include "status_report.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;
using tavrin::decodeStartupStatus;
using tavrin::StartupStatus;

namespace {

struct Case {
    const char* name;                    // test name suffix; says which row broke
    std::string text;                    // std::string so rows can hold NUL bytes
    std::optional<StartupStatus> expect; // nullopt: the reading counts as unread
};

StartupStatus st(bool ready, std::string error = {})
{
    return StartupStatus{ready, std::move(error)};
}
constexpr std::nullopt_t unread = std::nullopt;

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::string describe(const std::optional<StartupStatus>& s)
{
    if (!s)
        return "unread";
    return "{Ready=" + std::string(s->Ready ? "true" : "false") + ", Error=\"" + s->Error + "\"}";
}

const std::vector<Case> kCases = {
    // The fields and their defaults.
    {"EmptyObject", "{}", st(false)},
    {"ReadyTrue", R"({"ready":true})", st(true)},
    {"ReadyFalse", R"({"ready":false})", st(false)},
    {"ReadyTrueEmptyError", R"({"ready":true,"error":""})", st(true)},
    {"ErrorAndReadyBothReturned", R"({"ready":true,"error":"disk full"})", st(true, "disk full")},
    {"ErrorOnly", R"({"error":"no licence"})", st(false, "no licence")},
    {"ErrorSingleSpace", R"({"error":" "})", st(false, " ")},
    {"ErrorPercentKeptVerbatim", R"({"error":"100% %s %d %n"})", st(false, "100% %s %d %n")},
    {"ErrorLineFeedsDecoded", R"({"error":"line one\nline two\r\n"})",
     st(false, "line one\nline two\r\n")},
    {"ErrorSimpleEscapesDecoded", R"({"error":"tab\there \"q\" back\\slash \/ \b\f"})",
     st(false, "tab\there \"q\" back\\slash / \b\f")},
    {"ErrorUnicodeEscapesDecoded", R"({"error":"caf\u00e9 \u20ac \ud83d\ude00 \u0041"})",
     st(false, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 A")},
    {"ErrorRawUtf8Kept", "{\"error\":\"caf\xC3\xA9\"}", st(false, "caf\xC3\xA9")},
    {"ErrorEscapedNulKept", R"({"error":"a\u0000b"})", st(false, "a\0b"s)},

    // Keys: escapes decoded, ASCII letter case ignored, nothing else loosened.
    {"KeyCapitalised", R"({"Ready":true,"Error":"x"})", st(true, "x")},
    {"KeyUpperCase", R"({"READY":true,"ERROR":"x"})", st(true, "x")},
    {"KeyMixedCase", R"({"rEaDy":true,"eRrOr":"x"})", st(true, "x")},
    {"KeyEscapedLetter", R"({"re\u0061dy":true,"\u0045rror":"x"})", st(true, "x")},
    {"KeyWithTrailingSpaceIgnored", R"({"ready ":true})", st(false)},
    {"KeyPrefixIgnored", R"({"read":true,"err":"x"})", st(false)},
    {"KeyLongerIgnored", R"({"readyx":true,"errors":"x"})", st(false)},
    {"KeyNonAsciiLookalikeIgnored", "{\"r\xD0\xB5\x61\x64y\":true}", st(false)},
    {"KeyWithNulIgnored", R"({"ready\u0000":true})", st(false)},
    {"KeyEmptyIgnored", R"({"":true})", st(false)},

    // Repeated keys: later values win in document order; null changes nothing.
    {"DuplicateReadyTrueThenFalse", R"({"ready":true,"READY":false})", st(false)},
    {"DuplicateReadyFalseThenTrue", R"({"ready":false,"Ready":true})", st(true)},
    {"DuplicateErrorLaterWins", R"({"error":"a","ERROR":"b"})", st(false, "b")},
    {"DuplicateErrorLaterEmptyWins", R"({"error":"a","error":""})", st(false)},
    {"ReadyThenNull", R"({"ready":true,"ready":null})", st(true)},
    {"ErrorThenNull", R"({"error":"a","error":null})", st(false, "a")},
    {"NullsOnly", R"({"ready":null,"error":null})", st(false)},
    {"DuplicateInterleaved", R"({"ready":true,"error":"a","ready":false,"error":"b","ready":true})",
     st(true, "b")},

    // Wrong types for the two fields make the whole reading unread.
    {"ReadyStringTrueWithValidError", R"({"ready":"true","error":"x"})", unread},
    {"ReadyOneWithValidError", R"({"error":"x","ready":1})", unread},
    {"ReadyZero", R"({"ready":0})", unread},
    {"ReadyFloat", R"({"ready":1.0})", unread},
    {"ReadyNegative", R"({"ready":-1})", unread},
    {"ReadyHuge", R"({"ready":18446744073709551616})", unread},
    {"ReadyArray", R"({"ready":[true]})", unread},
    {"ReadyEmptyArray", R"({"ready":[]})", unread},
    {"ReadyObject", R"({"ready":{}})", unread},
    {"ErrorTrue", R"({"ready":true,"error":true})", unread},
    {"ErrorFalse", R"({"error":false})", unread},
    {"ErrorNumber", R"({"error":0})", unread},
    {"ErrorArray", R"({"error":["x"]})", unread},
    {"ErrorObject", R"({"error":{"ready":true}})", unread},
    {"WrongTypeAfterValid", R"({"ready":true,"ready":1})", unread},
    {"WrongTypeBeforeValid", R"({"Ready":"yes","ready":true})", unread},
    {"WrongTypeUnderOtherCaseKey", R"({"ready":true,"ERROR":7})", unread},

    // Other members are ignored whatever their value, and nested keys never count.
    {"OtherMembersOfEveryType",
     R"({"pid":4242,"neg":-7,"big":18446744073709551615,"f":-1.5e10,"s":"x","t":true,"n":null,"a":[1,"2",[3]],"o":{}})",
     st(false)},
    {"NestedReadyIgnored", R"({"detail":{"ready":true,"error":"nested"}})", st(false)},
    {"NestedReadyWrongTypeIgnored", R"({"detail":{"ready":1,"error":false}})", st(false)},
    {"NestedInArrayIgnored", R"({"list":[{"ready":true},{"error":"x"},[{"READY":"no"}]]})",
     st(false)},
    {"DeepNestingIgnored", R"({"a":{"b":[{"c":{"ready":true}}]}})", st(false)},
    {"TopLevelReadyAfterNested", R"({"detail":{"ready":false},"ready":true})", st(true)},
    {"TopLevelReadyBeforeNested", R"({"ready":true,"detail":{"ready":false,"error":"n"}})",
     st(true)},
    {"TopLevelAfterNestedArray", R"({"list":[[],{}],"error":"after"})", st(false, "after")},
    {"KeyNamedReadyAsValueIgnored", R"({"state":"ready","ready":false})", st(false)},

    // The top-level value.
    {"TopLevelNull", "null", st(false)},
    {"TopLevelNullWithSpace", " \n null \t", st(false)},
    {"TopLevelArray", "[]", unread},
    {"TopLevelArrayOfObject", R"([{"ready":true}])", unread},
    {"TopLevelNumber", "1", unread},
    {"TopLevelString", R"("ready")", unread},
    {"TopLevelTrue", "true", unread},
    {"TopLevelFalse", "false", unread},

    // White space around the value: only the four JSON white-space characters.
    {"WhiteSpaceAround", " \t\r\n{ \"ready\" : true , \"error\" : \"x\" }\n\r\t ", st(true, "x")},
    {"FormFeedBefore", "\f{}", unread},
    {"VerticalTabAfter", "{}\v", unread},
    {"NoBreakSpaceAfter", "{}\xC2\xA0", unread},

    // Malformed, empty or half-written text.
    {"Empty", "", unread},
    {"OnlyWhiteSpace", " \n\t", unread},
    {"HalfObject", R"({"ready":tr)", unread},
    {"OpenBraceOnly", "{", unread},
    {"MissingClosingBrace", R"({"ready":true)", unread},
    {"MissingValue", R"({"ready":})", unread},
    {"KeyOnly", R"({"ready")", unread},
    {"TrailingComma", R"({"ready":true,})", unread},
    {"UnquotedKey", "{ready:true}", unread},
    {"SingleQuotes", "{'ready':true}", unread},
    {"CapitalisedLiteral", R"({"ready":True})", unread},
    {"TextAfterObject", R"({"ready":true}x)", unread},
    {"SecondObjectAfter", R"({"ready":true}{})", unread},
    {"ExtraBraceAfter", R"({"ready":true}})", unread},
    {"CommentAfter", R"({"ready":true}//done)", unread},
    {"CommentInside", R"({/*x*/"ready":true})", unread},
    {"NulAfterObject", "{\"ready\":true}\0"s, unread},
    {"NulThenTextAfterObject", "{\"ready\":true}\0garbage"s, unread},
    {"NulAfterNull", "null\0[1]"s, unread},
    {"NulBeforeValue", "\0{}"s, unread},
    {"RawNulInString", "{\"error\":\"a\0b\"}"s, unread},
    {"NullThenMore", "null null", unread},
    {"TruncatedNull", "nul", unread},
    {"RawLineFeedInString", "{\"error\":\"a\nb\"}", unread},
    {"BadEscape", R"({"error":"\x41"})", unread},
    {"LoneHighSurrogateEscape", R"({"error":"\ud800"})", unread},
    {"LoneLowSurrogateEscape", R"({"error":"\udc00x"})", unread},
    {"NumberOverflowInReady", R"({"ready":1e999})", unread},

    // Byte-order mark and invalid UTF-8.
    {"ByteOrderMark", "\xEF\xBB\xBF{\"ready\":true}", unread},
    {"ByteOrderMarkOnly", "\xEF\xBB\xBF", unread},
    {"PartialByteOrderMark", "\xEF\xBB{}", unread},
    {"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", unread},
    {"Utf16ByteOrderMark", "\xFF\xFE{}", unread},
    {"InvalidUtf8InError", "{\"error\":\"a\xC3\x28\"}", unread},
    {"InvalidUtf8InIgnoredValue", "{\"ready\":true,\"x\":\"\x80\"}", unread},
    {"InvalidUtf8InIgnoredKey", "{\"\xFF\":1,\"ready\":true}", unread},
    {"OverlongUtf8", "{\"error\":\"\xC0\xAF\"}", unread},
    {"EncodedSurrogateUtf8", "{\"error\":\"\xED\xA0\x80\"}", unread},
    {"TruncatedUtf8Sequence", "{\"error\":\"\xE2\x82\"}", unread},
    {"Utf8BeyondUnicode", "{\"error\":\"\xF4\x90\x80\x80\"}", unread},
};

class DecodeStartupStatus : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeStartupStatus, Decodes)
{
    const Case& c = GetParam();
    std::optional<StartupStatus> got = decodeStartupStatus(c.text);
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << "got " << describe(got);
    if (got) {
        EXPECT_EQ(got->Ready, c.expect->Ready);
        EXPECT_EQ(got->Error, c.expect->Error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeStartupStatus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The decoder reads only the bytes of the view, not up to a terminator: a
// status file read into a larger buffer must not pick up what follows it.
TEST(DecodeStartupStatusView, ReadsOnlyTheViewedBytes)
{
    const std::string buffer = R"({"ready":true}{"ready":false})";
    std::optional<StartupStatus> got = decodeStartupStatus(std::string_view(buffer).substr(0, 14));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Ready);

    // A view that cuts the object short is a half-written file.
    EXPECT_FALSE(decodeStartupStatus(std::string_view(buffer).substr(0, 13)).has_value());
}

// Each reading starts from the defaults: nothing carries over between polls.
TEST(DecodeStartupStatusView, EachCallStartsFromDefaults)
{
    ASSERT_TRUE(decodeStartupStatus(R"({"ready":true,"error":"boom"})").has_value());
    std::optional<StartupStatus> got = decodeStartupStatus("{}");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Ready);
    EXPECT_EQ(got->Error, "");
}

// Nesting is tracked without recursion in the parser, and the decoder's own
// depth bookkeeping must hold up for deep ignored values as well.
TEST(DecodeStartupStatusView, DeeplyNestedIgnoredMember)
{
    const std::size_t depth = 100000;
    std::string text = R"({"deep":)" + std::string(depth, '[') + R"({"ready":true})" +
                       std::string(depth, ']') + R"(,"ready":true})";
    std::optional<StartupStatus> got = decodeStartupStatus(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Ready);

    text.pop_back(); // drop the closing brace: half-written
    EXPECT_FALSE(decodeStartupStatus(text).has_value());
}

} // namespace
