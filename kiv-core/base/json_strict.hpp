#pragma once
// Strict JSON decoding for everything the program reads: a small reader for
// the state files, a checked parse of any other document, and the two string
// renderings the program needs.
//
// The state-file reader decodes exactly two shapes: one record (an object
// with named string fields) and an array of such records. Keys may come
// in any order, unknown keys are skipped (their values must still be valid
// JSON), a record may also be written as an array of its strings in field
// order, and anything else is an error whose message names the problem and the
// line and column where it was found:
//   missing field `peer_pub` at line 6 column 3
//   duplicate field `name` at line 4 column 11
//   invalid type: integer `5`, expected a string at line 2 column 12
//   trailing characters at line 3 column 1
// Lines and columns count from 1; a column counts characters, and an error
// found after a token points at the token's last character.

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv::strict_json {

struct RecordSchema {
  std::string_view what;                     // "a peer record": used in type messages
  std::span<const std::string_view> fields;  // declaration order
};

// Field values in schema order.
using Record = std::vector<std::string>;

Result<Record> decode_record(std::string_view text, const RecordSchema& schema);
Result<std::vector<Record>> decode_record_list(std::string_view text, const RecordSchema& schema);

// Nesting deeper than this (arrays and objects inside skipped values) is
// rejected rather than risking the stack.
inline constexpr int kMaxDepth = 128;

// Any other JSON document (a peer's record, a browser's reply), parsed whole
// and checked: more than `max_depth` nested arrays and objects give "JSON
// nested too deeply", a key repeated in the outermost object gives
// `duplicate key "k"` when `unique_keys` is set (a record's members are its
// meaning; what nests inside them is left as it stands), and malformed text
// gives the parser's message.
struct DocumentLimits {
  int max_depth = kMaxDepth;
  bool unique_keys = false;
};
Result<nlohmann::json> parse_document(std::string_view text, DocumentLimits limits = {});

// A JSON string literal: quote, backslash and control characters escaped,
// everything else written as UTF-8. Invalid UTF-8 becomes U+FFFD so the
// output is always readable JSON.
std::string quote(std::string_view text);

// Text between double quotes for messages: double quote, backslash and
// control characters escaped with a backslash (\n, \t, \u{1b}); bytes that are
// not UTF-8 shown as \x{ff}.
std::string debug_quote(std::string_view text);

}  // namespace kiv::strict_json
