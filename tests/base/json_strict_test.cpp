/*
 * Pins down what the strict JSON reader accepts, the wording and position of its errors, and how
 * text is quoted. Two helpers flatten a decoded result or its error into one string, so that cases
 * can be tables of input and expected text. The record tests share one schema of two fields, whose
 * names and order show up in the expected values and messages. Documents without a schema are
 * checked at the end, against limits passed with each case.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

using namespace kiv;
using strict_json::Record;

namespace {

// This order is the order of a record's values, of its array form and of the check for missing
// fields: "{}" lacks both, and the error names the first.
constexpr std::array<std::string_view, 2> kFields = {"name", "peer_pub"};
// The description is quoted in messages, as in "expected a test record"; the number of fields
// appears in "an array of 2 strings".
constexpr strict_json::RecordSchema kSchema{"a test record", kFields};

// An empty list gives an empty string and a failure starts with "error: ", so one comparison
// covers either outcome. Two records come out as "(a,k)(b,j)".
std::string list_outcome(std::string_view text) {
  auto r = strict_json::decode_record_list(text, kSchema);
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const Record& rec : *r) {
    out += "(";
    for (size_t k = 0; k < rec.size(); ++k) out += (k ? "," : "") + rec[k];
    out += ")";
  }
  return out;
}

// Reads the values by index, which relies on a successful decode having filled in both fields.
std::string record_outcome(std::string_view text) {
  auto r = strict_json::decode_record(text, kSchema);
  if (!r) return "error: " + r.error().message;
  return (*r)[0] + "," + (*r)[1];
}

}  // namespace

// In the escape case, d83d and de00 combine to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is
// f0 9f 98 80 in UTF-8.
TEST(JsonStrictTest, RecordListAcceptsWhatTheFileFormatAllows) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"[]", ""},
      {" \n\t[ ]\r\n ", ""},
      {R"([{"name":"a","peer_pub":"k"}])", "(a,k)"},
      // Any key order; unknown keys skipped whatever their value.
      {R"([{"peer_pub":"k","x":{"y":[1,2.5e-3,true,null,{}]},"name":"a"}])", "(a,k)"},
      // The array form of a record, in field order.
      {R"([["a","k"],{"name":"b","peer_pub":"j"}])", "(a,k)(b,j)"},
      // Duplicate names are two records; duplicate unknown keys are harmless.
      {R"([{"name":"a","peer_pub":"1","z":1,"z":2},{"name":"a","peer_pub":"2"}])", "(a,1)(a,2)"},
      // Escapes, including a surrogate pair, and raw UTF-8.
      {R"([{"name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","peer_pub":"ü…"}])",
       "(\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80,ü…)"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_outcome(c.text), c.expected) << c.text;
}

// A value of the wrong type is read to its end before it is reported, so the position is its last
// character: the "[]" in columns 11 and 12 gives column 12. A duplicate key is reported at its
// closing quote, before its value. In the last case that is column 22; counting bytes would give
// 25, as each of the three é takes two.
TEST(JsonStrictTest, RecordListErrorsNameProblemLineAndColumn) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"[\n  {\n    \"name\": \"a\"\n  }\n]", "missing field `peer_pub` at line 4 column 3"},
      // Fields are checked in declaration order.
      {"[{}]", "missing field `name` at line 1 column 3"},
      {"[\n  {\n    \"name\": \"a\",\n    \"name\": \"b\",\n    \"peer_pub\": \"k\"\n  }\n]",
       "duplicate field `name` at line 4 column 10"},
      {"[\n  {\"name\": 5, \"peer_pub\": \"k\"}]", "invalid type: integer `5`, expected a string at line 2 column 12"},
      {R"([{"name": -1.5e3, "peer_pub": "k"}])", "invalid type: floating point `-1.5e3`, expected a string at line 1 column 16"},
      {R"([{"name": null}])", "invalid type: null, expected a string at line 1 column 14"},
      {R"([{"name": true}])", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"([{"name": {"a": 1}}])", "invalid type: map, expected a string at line 1 column 18"},
      {R"([{"name": []}])", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"(["x"])", "invalid type: string \"x\", expected a test record at line 1 column 4"},
      {R"([1])", "invalid type: integer `1`, expected a test record at line 1 column 2"},
      {R"({"name": "a", "peer_pub": "k"})", "invalid type: map, expected an array at line 1 column 30"},
      {R"("[]")", "invalid type: string \"[]\", expected an array at line 1 column 4"},
      {R"([["a"]])", "invalid length 1, expected an array of 2 strings at line 1 column 6"},
      {R"([["a","b",{}]])", "invalid length 3, expected an array of 2 strings at line 1 column 13"},
      {R"([["a",2]])", "invalid type: integer `2`, expected a string at line 1 column 7"},
      {"[]\nx", "trailing characters at line 2 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[{\"name\"", "EOF while parsing an object at line 1 column 8"},
      {"[{\"name\":\"a", "EOF while parsing a string at line 1 column 11"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},  // no byte-order mark
      {"[{\"name\": x}]", "expected value at line 1 column 11"},
      {"[{\"name\": tru}]", "expected ident at line 1 column 14"},
      {"[{\"name\": 01}]", "invalid number at line 1 column 12"},
      {"[{\"name\": -}]", "invalid number at line 1 column 12"},
      {"[{\"name\": 1.}]", "invalid number at line 1 column 13"},
      {"[{name: 1}]", "key must be a string at line 1 column 3"},
      {"[{\"name\" 1}]", "expected `:` at line 1 column 10"},
      {"[{\"name\":\"a\",}]", "trailing comma at line 1 column 14"},
      {"[[\"a\",\"b\"],]", "trailing comma at line 1 column 12"},
      {"[[\"a\",\"b\"][\"a\",\"b\"]]", "expected `,` or `]` at line 1 column 11"},
      {"[{\"name\":\"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"[{\"name\":\"\\q\"}]", "invalid escape at line 1 column 12"},
      {"[{\"name\":\"\\u12g4\"}]", "invalid escape at line 1 column 15"},
      {"[{\"name\":\"\\ud800\"}]", "lone leading surrogate in hex escape at line 1 column 16"},
      {"[{\"name\":\"\\udc00\"}]", "lone trailing surrogate in hex escape at line 1 column 16"},
      {"[{\"name\":\"\xff\"}]", "invalid unicode code point at line 1 column 11"},
      {"[{\"name\":\"\xed\xa0\x80\"}]", "invalid unicode code point at line 1 column 11"},  // UTF-8 surrogate
      {"[{\"name\":\"\xc0\xaf\"}]", "invalid unicode code point at line 1 column 11"},      // overlong
      // Columns count characters, not bytes.
      {"[{\"name\":\"ééé\", \"name\":1}]", "duplicate field `name` at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_outcome(c.text), "error: " + std::string(c.expected)) << c.text;
}

TEST(JsonStrictTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep = "[{\"x\":" + std::string(100000, '[');
  // Six characters come before the run, so column 133 is its 127th bracket, the 129th level
  // together with the outer array and the object. The error comes there, long before the missing
  // closing brackets could matter.
  EXPECT_EQ(list_outcome(deep), "error: recursion limit exceeded at line 1 column 133");
  // The 100 arrays make 102 levels with the two around them, which is within the limit. They
  // belong to an unknown key, as in the text above: skipped values count towards the depth too.
  std::string fine = "[{\"name\":\"a\",\"peer_pub\":\"b\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}]";
  EXPECT_EQ(list_outcome(fine), "(a,b)");
}

TEST(JsonStrictTest, SingleRecord) {
  EXPECT_EQ(record_outcome(" {\"peer_pub\":\"k\",\"extra\":[],\"name\":\"n\"}\n"), "n,k");
  EXPECT_EQ(record_outcome("[\"n\",\"k\"]"), "n,k");
  // A missing field can only be known at the closing brace, here column 12.
  EXPECT_EQ(record_outcome("{\"name\":\"n\"}"), "error: missing field `peer_pub` at line 1 column 12");
  EXPECT_EQ(record_outcome("{\"name\":\"n\",\"peer_pub\":\"k\"}}"), "error: trailing characters at line 1 column 28");
  // The outer array is taken as the array form of the record, so its first element has to be the
  // string for the name. The inner array, which ends in column 10, is the wrong type there.
  EXPECT_EQ(record_outcome("[[\"n\",\"k\"]]"), "error: invalid type: sequence, expected a string at line 1 column 10");
}

TEST(JsonStrictTest, QuoteUsesStandardEscapingAndKeepsUtf8) {
  EXPECT_EQ(strict_json::quote("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f é…"), "\"a\\\"b\\\\c/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f é…\"");
  // Invalid UTF-8 never produces unreadable JSON.
  EXPECT_EQ(strict_json::quote("a\xff"), "\"a\xef\xbf\xbd\"");
  // A round trip: the quoted text is placed in an array-form record, and the strict reader must
  // give back the same bytes.
  auto back = strict_json::decode_record("[" + strict_json::quote("x\x01\"y") + ",\"k\"]", kSchema);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], "x\x01\"y");
}

TEST(JsonStrictTest, DebugQuoteEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(strict_json::debug_quote("ghost"), "\"ghost\"");
  EXPECT_EQ(strict_json::debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given because the literal holds a zero byte; without it the string would end
  // after the first three characters.
  EXPECT_EQ(strict_json::debug_quote(std::string("\n\r\t\0\x1b\x7f", 6)), "\"\\n\\r\\t\\0\\u{1b}\\u{7f}\"");
  // The bytes c2 85 are U+0085, a control character above ASCII, so it is escaped while é stays as
  // it is.
  EXPECT_EQ(strict_json::debug_quote("\xc2\x85 é…"), "\"\\u{85} é…\"");
  EXPECT_EQ(strict_json::debug_quote("a\xff"), "\"a\\x{ff}\"");
}

// Every truncation and every single-byte change of a valid document decodes
// or fails with a positioned message; none reads out of bounds (checked under
// the sanitizers).
TEST(JsonStrictTest, DamagedDocumentsFailCleanly) {
  const std::string doc =
      "[\n  {\"name\": \"a\\u00e9\\ud83d\\ude00\", \"x\": [1, -2.5e+3, true, false, null, {\"k\": \"v\"}],"
      " \"peer_pub\": \"k\"},\n  [\"é\", \"z\"]\n]";
  // The undamaged document has to decode first, or the failures below would say nothing about the
  // damage.
  ASSERT_EQ(list_outcome(doc), "(a\xc3\xa9\xf0\x9f\x98\x80,k)(é,z)");
  // Success is allowed, since some damage leaves valid JSON: the first letter of a name turned
  // into 0 is just another name. Only a failure is checked, for its position.
  auto check = [](const std::string& text) {
    auto r = strict_json::decode_record_list(text, kSchema);
    if (!r) {
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << text;
    }
  };
  for (size_t n = 0; n < doc.size(); ++n) check(doc.substr(0, n));
  // Structural characters, the parts of an escape, a digit, a space and a zero byte, then two
  // bytes that break UTF-8: a continuation byte on its own and one that never occurs in it.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'u', '0', ' ', '\0', '\x80', '\xff'};
  for (size_t i = 0; i < doc.size(); ++i) {
    for (char c : replacements) {
      std::string damaged = doc;
      damaged[i] = c;
      check(damaged);
    }
  }
}

// Documents other than state files: the parser's own errors, plus the nesting
// limit and the outermost object's duplicate keys.
TEST(JsonStrictTest, DocumentLimits) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  strict_json::DocumentLimits unique;
  unique.unique_keys = true;
  struct Case {
    std::string text;
    strict_json::DocumentLimits limits;
    std::string error;  // empty: parses
  };
  // The two nesting cases around kMaxDepth fix the limit from both sides: that depth still parses,
  // one more does not. Without unique_keys, a repeated key is accepted even in the outermost
  // object.
  const Case cases[] = {
      {R"({"a": 1, "b": {"a": 2}})", unique, ""},
      {R"([{"a": 1}, {"a": 2}])", unique, ""},
      {R"({"a": 1, "a": 2})", {}, ""},
      {R"({"a": 1, "a": 2})", unique, "duplicate key \"a\""},
      {R"({"x": {"k": 1, "k": 1}})", unique, ""},
      {R"({"k": {"k": 1}, "k": 1})", unique, "duplicate key \"k\""},
      {nested(strict_json::kMaxDepth), {}, ""},
      {nested(strict_json::kMaxDepth + 1), {}, "JSON nested too deeply"},
      {nested(100000), {}, "JSON nested too deeply"},
      {"{\"a\": ", {}, "parse error"},
      {"", {}, "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = strict_json::parse_document(c.text, c.limits);
    if (c.error.empty()) {
      // What follows the check is evaluated only when it fails, so error() is not called on a
      // result that parsed. The text is cut to 40 characters because a nested one can have 200000.
      EXPECT_TRUE(parsed) << c.text.substr(0, 40) << ": " << parsed.error().message;
    } else {
      // This has to be an ASSERT: it leaves the test before the next line asks a successful result
      // for its error.
      ASSERT_FALSE(parsed) << c.text.substr(0, 40);
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}
