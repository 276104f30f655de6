#pragma once
// A small strict JSON reader for the state files, plus the two string
// renderings the program needs. It decodes exactly two shapes: one record (an
// object with named string fields) and an array of such records. Keys may come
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

// A JSON string literal: quote, backslash and control characters escaped,
// everything else written as UTF-8. Invalid UTF-8 becomes U+FFFD so the
// output is always readable JSON.
std::string quote(std::string_view text);

// Text between double quotes for messages: double quote, backslash and
// control characters escaped with a backslash (\n, \t, \u{1b}); bytes that are
// not UTF-8 shown as \x{ff}.
std::string debug_quote(std::string_view text);

}  // namespace kiv::strict_json
