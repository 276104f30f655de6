/*
 * Decodes records with a one-pass, hand-written reader, and parses other documents with nlohmann
 * while checking depth and keys through its callback. The reader's methods share one read offset
 * and one nesting depth: each leaves the offset just past what it has read, and the next continues
 * from there. Control goes from the document level to a record, then to its keys and strings, and
 * the first error travels straight back to the caller without a partial result. Values that the
 * schema does not want go through the same grammar and come back as a short description, which
 * type errors print.
 */
#include "base/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/utf8.hpp"

namespace kiv::strict_json {
namespace {

// Encodes one code point in one to four bytes. U+00E9, for example, takes the second branch: 0xE9
// >> 6 is 3, which gives 0xC3, and the low six bits, 0x29, give 0xA9. Surrogates are not checked
// here; string() has already refused a lone one and joined a pair.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What a value turned out to be, for "invalid type" messages.
struct Found {
  std::string description;  // "integer `5`", "map", "string \"x\""
};

// Counted in bytes, not characters; the ellipsis that shorten() adds comes on top.
constexpr size_t kShownChars = 60;

std::string shorten(std::string_view text) {
  if (text.size() <= kShownChars) return std::string(text);
  return std::string(utf8::first_bytes(text, kShownChars)) + "…";
}

// Reads one document from front to back and is then dropped, so an error may leave the offset and
// the depth as they are. It holds a view of the text, not a copy: the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Record> record_document(const RecordSchema& schema) {
    skip_ws();
    KIV_TRY(Record r, record(schema));
    KIV_CHECK(end_of_document());
    return r;
  }

  Result<std::vector<Record>> list_document(const RecordSchema& schema) {
    skip_ws();
    if (eof()) return error_at_end("EOF while parsing a value");
    if (peek() != '[') {
      // The wrong value is read to its end first, so that broken JSON is reported as such and a
      // type error points at the value's last character.
      KIV_TRY(Found f, any_value());
      return error_after(fmt::format("invalid type: {}, expected an array", f.description));
    }
    ++i_;
    KIV_CHECK(enter());
    std::vector<Record> out;
    skip_ws();
    if (eof()) return error_at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        KIV_TRY(Record r, record(schema));
        out.push_back(std::move(r));
        KIV_TRY(bool more, list_separator());
        if (!more) break;
      }
    }
    --depth_;
    KIV_CHECK(end_of_document());
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;

  bool eof() const { return i_ >= s_.size(); }
  // Does no bounds check: a caller must have tested eof() or already know that a character is
  // there.
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // Line and column of the character just before byte offset `end`.
  Error error_before(size_t end, std::string_view msg) const {
    size_t line = 1, column = 0;
    for (size_t k = 0; k < end && k < s_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '\n') {
        ++line;
        column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return make_error("{} at line {} column {}", msg, line, column);
  }
  Error error_here(std::string_view msg) const { return error_before(i_ + 1, msg); }  // at s_[i_]
  Error error_after(std::string_view msg) const { return error_before(i_, msg); }     // last consumed
  Error error_at_end(std::string_view msg) const { return error_before(s_.size(), msg); }

  Status enter() {
    // Counted before the comparison, so the 128th open bracket passes and the 129th fails. Callers
    // have already stepped over the bracket, which is why the error points at it. They must lower
    // depth_ again at the closing one, or brackets that merely follow each other would add up as
    // if nested.
    if (++depth_ > kMaxDepth) return error_after("recursion limit exceeded");
    return {};
  }

  Status end_of_document() {
    skip_ws();
    if (!eof()) return error_here("trailing characters");
    return {};
  }

  // After an element of an array or a member of an object: true for ",",
  // false for the closing bracket.
  Result<bool> separator(char close, std::string_view container) {
    skip_ws();
    if (eof()) return error_at_end(fmt::format("EOF while parsing {}", container));
    if (peek() == close) {
      ++i_;
      return false;
    }
    if (peek() != ',') return error_here(fmt::format("expected `,` or `{}`", close));
    ++i_;
    skip_ws();
    // Caught at the bracket itself: in [1,] that is column 4. The end of the text after a comma is
    // left to the reader of the next element or key, which has its own message for it.
    if (!eof() && peek() == close) return error_here("trailing comma");
    return true;
  }
  Result<bool> list_separator() { return separator(']', "a list"); }
  Result<bool> object_separator() { return separator('}', "an object"); }

  // Expects s_[i_] == '"'; leaves i_ after the closing quote.
  Result<std::string> string() {
    ++i_;
    std::string out;
    for (;;) {
      if (eof()) return error_at_end("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (eof()) return error_at_end("EOF while parsing a string");
        char e = peek();
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            KIV_TRY(unsigned cp, hex4());
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_after("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Near the end of the text substr() gives a shorter view, which does not match
              // either, so a leading surrogate with nothing after it also ends here.
              if (s_.substr(i_, 2) != "\\u") return error_after("lone leading surrogate in hex escape");
              i_ += 2;
              KIV_TRY(unsigned low, hex4());
              if (low < 0xDC00 || low > 0xDFFF) return error_after("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            // Steps back onto the unknown letter, since error_here() reports the character at i_.
            --i_;
            return error_here("invalid escape");
        }
        continue;
      }
      // Raw text is validated one character at a time, so the error can point at the first bad
      // one, and a multi-byte character is copied whole.
      const utf8::Step next = utf8::step(s_, i_);
      if (!next.valid) return error_here("invalid unicode code point");
      out.append(s_.substr(i_, next.length));
      i_ += next.length;
    }
  }

  Result<unsigned> hex4() {
    // Starts just past the `u` and takes exactly four digits, so the value cannot exceed 0xFFFF.
    // For 00e9 it goes 0, 0, 14, then 14 * 16 + 9 = 233. Surrogates are passed on as they are, for
    // string() to judge.
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return error_at_end("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return error_here("invalid escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  Result<Found> number() {
    // Checks the grammar without computing a value, so a number of any size is accepted and cannot
    // overflow. A fraction or an exponent makes it floating point in the message, even in 1e2,
    // whose value is whole.
    size_t start = i_;
    bool integer = true;
    if (peek() == '-') ++i_;
    if (eof()) return error_at_end("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
      if (digit()) return error_here("invalid number");  // no leading zeros
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return error_here("invalid number");
    }
    if (!eof() && peek() == '.') {
      integer = false;
      ++i_;
      if (eof()) return error_at_end("EOF while parsing a value");
      if (!digit()) return error_here("invalid number");
      while (digit()) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return error_at_end("EOF while parsing a value");
      if (!digit()) return error_here("invalid number");
      while (digit()) ++i_;
    }
    std::string shown = shorten(s_.substr(start, i_ - start));
    return Found{fmt::format("{} `{}`", integer ? "integer" : "floating point", shown)};
  }

  Status literal(std::string_view word) {
    // Compared letter by letter so that the error points at the first wrong one: trux fails at
    // column 4. What follows the word is left to the caller's next check.
    for (char w : word) {
      if (eof()) return error_at_end("EOF while parsing a value");
      if (peek() != w) return error_here("expected ident");
      ++i_;
    }
    return {};
  }

  // Parses any value and says what it was.
  Result<Found> any_value() {
    // Expects i_ on the value's first character, with whitespace already skipped. Objects and
    // arrays recurse through here, which enter() bounds, and their contents are dropped once they
    // have proved valid.
    if (eof()) return error_at_end("EOF while parsing a value");
    switch (peek()) {
      case '"': {
        KIV_TRY(std::string text, string());
        return Found{"string " + debug_quote(shorten(text))};
      }
      case '{': {
        ++i_;
        KIV_CHECK(enter());
        skip_ws();
        if (eof()) return error_at_end("EOF while parsing an object");
        if (peek() == '}') {
          ++i_;
        } else {
          for (;;) {
            skip_ws();
            // The key is checked but not kept, so a key repeated inside a skipped object is no
            // error.
            KIV_CHECK(key());
            skip_ws();
            KIV_TRY(Found ignored, any_value());
            (void)ignored;
            KIV_TRY(bool more, object_separator());
            if (!more) break;
          }
        }
        --depth_;
        return Found{"map"};
      }
      case '[': {
        ++i_;
        KIV_CHECK(enter());
        skip_ws();
        if (eof()) return error_at_end("EOF while parsing a list");
        if (peek() == ']') {
          ++i_;
        } else {
          for (;;) {
            skip_ws();
            KIV_TRY(Found ignored, any_value());
            (void)ignored;
            KIV_TRY(bool more, list_separator());
            if (!more) break;
          }
        }
        --depth_;
        return Found{"sequence"};
      }
      case 't':
        KIV_CHECK(literal("true"));
        return Found{"boolean `true`"};
      case 'f':
        KIV_CHECK(literal("false"));
        return Found{"boolean `false`"};
      case 'n':
        KIV_CHECK(literal("null"));
        return Found{"null"};
      default:
        if (peek() == '-' || digit()) return number();
        return error_here("expected value");
    }
  }

  // An object key and its colon; leaves i_ before the value.
  Result<std::string> key() {
    if (eof()) return error_at_end("EOF while parsing an object");
    if (peek() != '"') return error_here("key must be a string");
    KIV_TRY(std::string k, string());
    // Remembered before the whitespace and the colon move i_ on, so that a duplicate can be
    // reported at the key's closing quote. The next key read, also one inside a skipped value,
    // overwrites key_end_: use it before reading the value.
    size_t key_end = i_;
    skip_ws();
    if (eof()) return error_at_end("EOF while parsing an object");
    if (peek() != ':') return error_here("expected `:`");
    ++i_;
    skip_ws();
    key_end_ = key_end;
    return k;
  }
  size_t key_end_ = 0;  // offset just past the last key read

  Result<std::string> string_value() {
    if (eof()) return error_at_end("EOF while parsing a value");
    if (peek() == '"') return string();
    // Nothing is converted: a number or null where a string belongs is an error, reported after
    // the whole value has been read.
    KIV_TRY(Found f, any_value());
    return error_after(fmt::format("invalid type: {}, expected a string", f.description));
  }

  Result<Record> record(const RecordSchema& schema) {
    if (eof()) return error_at_end("EOF while parsing a value");
    if (peek() == '{') return record_object(schema);
    if (peek() == '[') return record_array(schema);
    KIV_TRY(Found f, any_value());
    return error_after(fmt::format("invalid type: {}, expected {}", f.description, schema.what));
  }

  Result<Record> record_object(const RecordSchema& schema) {
    ++i_;
    KIV_CHECK(enter());
    // An empty optional means the field has not been seen, which keeps a missing field apart from
    // one given as an empty string.
    std::vector<std::optional<std::string>> values(schema.fields.size());
    skip_ws();
    if (eof()) return error_at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        KIV_TRY(std::string k, key());
        // f ends as the field's position in the schema, or as the number of fields when the key is
        // unknown.
        size_t f = 0;
        while (f < schema.fields.size() && schema.fields[f] != k) ++f;
        if (f == schema.fields.size()) {
          KIV_TRY(Found ignored, any_value());  // unknown keys are skipped, but must be valid
          (void)ignored;
        } else {
          // Tested before the value is read, so a repeated key is reported as a duplicate even
          // when its second value has the wrong type.
          if (values[f]) return error_before(key_end_, fmt::format("duplicate field `{}`", schema.fields[f]));
          KIV_TRY(std::string v, string_value());
          values[f] = std::move(v);
        }
        KIV_TRY(bool more, object_separator());
        if (!more) break;
      }
    }
    --depth_;
    Record out;
    out.reserve(values.size());
    for (size_t f = 0; f < values.size(); ++f) {
      // Names the first missing field in schema order, at the closing brace. With fields a and b,
      // {"b":"1"} gives missing field `a` at column 9.
      if (!values[f]) return error_after(fmt::format("missing field `{}`", schema.fields[f]));
      out.push_back(std::move(*values[f]));
    }
    return out;
  }

  Result<Record> record_array(const RecordSchema& schema) {
    ++i_;
    KIV_CHECK(enter());
    Record out;
    size_t count = 0;
    skip_ws();
    if (eof()) return error_at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        // Surplus elements are still parsed and counted, so the message can give the real length:
        // three strings for two fields give "invalid length 3, expected an array of 2 strings".
        // Too few elements end in the same message.
        if (count < schema.fields.size()) {
          KIV_TRY(std::string v, string_value());
          out.push_back(std::move(v));
        } else {
          KIV_TRY(Found ignored, any_value());
          (void)ignored;
        }
        ++count;
        KIV_TRY(bool more, list_separator());
        if (!more) break;
      }
    }
    --depth_;
    if (count != schema.fields.size())
      return error_after(fmt::format("invalid length {}, expected an array of {} strings", count, schema.fields.size()));
    return out;
  }
};

}  // namespace

// The record owns its strings, so nothing in the result refers to `text` once this returns.
Result<Record> decode_record(std::string_view text, const RecordSchema& schema) {
  return Parser(text).record_document(schema);
}

Result<std::vector<Record>> decode_record_list(std::string_view text, const RecordSchema& schema) {
  return Parser(text).list_document(schema);
}

namespace {
// Thrown out of the parse callback to stop nlohmann at once. Neither type derives from its
// exception class, so each reaches its own handler in parse_document().
struct TooDeep {};
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<nlohmann::json> parse_document(std::string_view text, DocumentLimits limits) {
  std::set<std::string, std::less<>> outer_keys;
  // The keys have to be checked during the parse, because the finished object holds just one entry
  // per key and no longer shows a repeat.
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // `depth` counts the containers already open around this event, so a
    // key at depth 1 belongs to the outermost object.
    const bool opens = event == Event::object_start || event == Event::array_start;
    // With max_depth 1, [] opens at depth 0 and passes, while the inner array of [[]] opens at
    // depth 1 and is refused.
    if (opens && depth >= limits.max_depth) throw TooDeep{};
    if (limits.unique_keys && event == Event::key && depth == 1) {
      auto key = parsed.get<std::string>();
      // insert() copies the key, so it is still intact to be moved into the exception when the
      // insertion fails.
      if (!outer_keys.insert(key).second) throw DuplicateKey{std::move(key)};
    }
    // Returning false would make nlohmann discard the value; this callback either keeps it or
    // throws.
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  } catch (const TooDeep&) {
    return make_error("JSON nested too deeply");
  } catch (const DuplicateKey& d) {
    return make_error("duplicate key {}", debug_quote(d.key));
  }
}

// dump() throws on invalid UTF-8 by default, so the replacement has to come first.
std::string quote(std::string_view text) {
  // nlohmann writes the literal; it is given valid UTF-8 only, so that
  // invalid input is replaced the same way as everywhere else.
  return nlohmann::json(utf8::lossy(text)).dump();
}

// The outer quotes are added after the escaping, so they stay bare while one inside the text is
// escaped.
std::string debug_quote(std::string_view text) { return "\"" + utf8::printable(text, true) + "\""; }

}  // namespace kiv::strict_json
