// Host parsing as browsers do it.
//
// Domains: percent-decoded, read as UTF-8 and put in their ASCII form. A name
// that is ASCII and has no "xn--" label only needs lower-casing; any other
// goes through libidn2 (UTS #46 non-transitional mapping). libidn2 also
// applies the IDNA2008 label rules, which browsers do not: a domain with a
// non-ASCII or "xn--" label is refused where a label starts or ends with '-',
// has "--" in its third and fourth place, holds a symbol IDNA2008 disallows
// (emoji), or is longer than DNS allows. Such hosts are refused here, not
// read differently.
//
// A domain whose last label is a number is an IPv4 address: each of up to
// four parts decimal, octal ("0" in front) or hex ("0x" in front), the last
// part filling all the bytes the others leave ("127.1" is 127.0.0.1).

#include "net/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "net/percent_encoding.hpp"

namespace kiv {
namespace {

// Characters that end or split a host wherever they appear.
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses the other controls and a '%' left after decoding.
bool forbidden_in_domain(unsigned char c) { return forbidden_in_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

Status check_code_points(std::string_view text, bool (*forbidden)(unsigned char)) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (forbidden(b)) return make_error("forbidden code point \"{}\" in host", utf8::printable(std::string(1, c), true));
  }
  return Ok{};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  KIV_CHECK(check_code_points(domain, forbidden_in_domain));  // libidn2 reads up to a NUL
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  for (std::string_view label : split_dots(domain)) plain = plain && !starts_with_xn(label);

  std::string ascii;
  if (plain) {
    ascii = domain;
    for (char& c : ascii) c = ascii_lower(c);
  } else {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return make_error("invalid international host name: {}", idn2_strerror(rc));
    ascii = out;
    idn2_free(out);
    for (char& c : ascii) c = ascii_lower(c);
  }
  if (ascii.empty()) return make_error("empty host");
  KIV_CHECK(check_code_points(ascii, forbidden_in_domain));  // characters that map onto ASCII ones
  return ascii;
}

// One part of an IPv4 address, or nothing when it is not a number. Values
// past 2^32 are held at 2^32 + 1: too large whatever part they are.
struct Ipv4Number {
  bool ok;
  std::uint64_t value;
};
Ipv4Number ipv4_number(std::string_view part) {
  if (part.empty()) return {false, 0};
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return {false, 0};
    }
    if (digit >= radix) return {false, 0};
    value = std::min(value * radix + digit, kTooLarge);
  }
  return {true, value};
}

// Whether the last label (a final empty one aside) is a number, which makes
// the whole host an IPv4 address or an error.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  return digits || ipv4_number(last).ok;
}

Result<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const Ipv4Number n = ipv4_number(part);
    if (!n.ok) return make_error("IPv4 address with a part that is not a number");
    numbers.push_back(n.value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("IPv4 address part out of range");
  }
  const std::uint64_t last = numbers.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return make_error("IPv4 address out of range");
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight 16-bit pieces; "::" stands for a run of zero pieces, and the last two
// pieces may be written as a dotted quad.
Result<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; };
  const auto invalid = [] { return make_error("invalid IPv6 address"); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < text.size() && hex_digit(text[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(text[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid();
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return invalid();
          ++p;
        }
        if (at(p) < '0' || at(p) > '9') return invalid();
        std::optional<unsigned> v4;
        while (at(p) >= '0' && at(p) <= '9') {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return invalid();  // no leading zeros
          } else {
            *v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return invalid();
    } else if (at(p) != -1) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces
// written as "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return make_error("unclosed IPv6 address");
    KIV_TRY(Ipv6 address, parse_ipv6(input.substr(1, input.size() - 2)));
    return "[" + serialize_ipv6(address) + "]";
  }
  if (opaque) {
    KIV_CHECK(check_code_points(input, forbidden_in_host));
    std::string out;
    append_percent_encoded(out, input, EncodeSet::c0_control);
    return out;
  }
  KIV_TRY(std::string ascii, domain_to_ascii(utf8::lossy(percent_decode(input))));
  if (!ends_in_number(ascii)) return ascii;
  KIV_TRY(std::uint32_t address, parse_ipv4(ascii));
  return serialize_ipv4(address);
}

}  // namespace kiv
