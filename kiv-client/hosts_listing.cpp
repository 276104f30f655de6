/*
 * Turns the paired hosts into the text that the `hosts` command prints, as JSON, an aligned table
 * or tab-separated lines. JSON is built straight from the host fields; the other two forms share
 * rows whose cells have first gone through utf8::printable, apart from the key fingerprint.
 */
#include "kiv-client/hosts_listing.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "crypto/fingerprint.hpp"

namespace kiv::client {

namespace {

constexpr std::size_t kColumns = 4;
using Row = std::array<std::string, kColumns>;

Row row_of(const PairedHost& h) {
  return {utf8::printable(h.name), utf8::printable(h.relay_url), utf8::printable(h.routing_id),
          key_fingerprint(h.peer_pub)};
}

// Characters, not bytes: names may be in any script.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::step(text, i).length) ++n;
  return n;
}

// Two passes: the widest cell of each column must be known before the first line can be padded.
std::string table(const std::vector<Row>& rows) {
  std::array<std::size_t, kColumns> widths{};
  for (const Row& r : rows)
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], width(r[c]));
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      line += r[c];
      // Cannot underflow, as widths[c] is the maximum over these same rows. With a width of 6,
      // "ab" gets 6 - 2 + 2 = 6 spaces; the last column gets none.
      if (c + 1 < kColumns) line += std::string(widths[c] - width(r[c]) + 2, ' ');
    }
    out += line + '\n';
  }
  return out;
}

}  // namespace

std::string hosts_listing(const std::vector<PairedHost>& hosts, ListingForm form) {
  if (form == ListingForm::json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PairedHost& h : hosts)
      list.push_back({{"name", h.name},
                      {"relay_url", h.relay_url},
                      {"routing_id", h.routing_id},
                      {"key_fingerprint", key_fingerprint(h.peer_pub)}});
    // Names are the other side's bytes: whatever is not UTF-8 becomes U+FFFD.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  // Comes after the JSON branch, so that an empty registry still yields a valid "[]" there.
  if (hosts.empty()) return "no paired hosts\n";
  std::vector<Row> rows;
  // The heading is an ordinary row, so it counts towards the widths: the third column is at least
  // 10 wide.
  if (form == ListingForm::table) rows.push_back({"NAME", "RELAY", "ROUTING ID", "KEY"});
  for (const PairedHost& h : hosts) rows.push_back(row_of(h));
  if (form == ListingForm::table) return table(rows);
  std::string out;
  for (const Row& r : rows) out += r[0] + '\t' + r[1] + '\t' + r[2] + '\t' + r[3] + '\n';
  return out;
}

}  // namespace kiv::client
