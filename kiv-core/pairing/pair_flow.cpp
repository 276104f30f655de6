/*
 * Runs the pairing exchange, stores its result in the registry, and builds the text shown
 * afterwards. The Recorded value from the first step supplies the replaced records that the notes
 * go through.
 */
#include "pairing/pair_flow.hpp"

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/keycodec.hpp"

namespace kiv::pairing {

boost::asio::awaitable<Result<Recorded>> exchange_and_record(ConnectionInputs in, std::string relay,
                                                             RegistryFormat registry, std::filesystem::path dir,
                                                             std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(PairedPeer other, co_await exchange_under_deadline(std::move(in), deadline));
  // The name is copied, not moved, because the returned Recorded needs it again; the deadline
  // covers only the exchange above, not this registry step.
  Peer record{other.name, std::move(relay), other.routing_id, encode_key(other.static_pub)};
  KIV_CO_TRY(std::vector<Peer> replaced, add_to_registry(registry, dir, std::move(record)));
  co_return Recorded{std::move(other.name), other.static_pub, std::move(replaced)};
}

std::string fingerprint_note(const Key32& own_pub, const Key32& other_pub, std::string_view other) {
  return fmt::format("key fingerprints: this machine {}, the {} {} (the other screen shows the same two)\n",
                     key_fingerprint(own_pub), other, key_fingerprint(other_pub));
}

std::string replacement_notes(const Recorded& recorded, std::string_view other) {
  std::string out;
  for (const Peer& old : recorded.replaced) {
    // Raw names are compared and only the output is made printable. A record sharing both name and
    // key is reported by name.
    if (old.name == recorded.name)
      out += fmt::format("replaced the earlier {} named {}\n", other, utf8::printable(old.name));
    else
      out += fmt::format("replaced {}, an earlier pairing with the same {}\n", utf8::printable(old.name), other);
  }
  return out;
}

std::string shell_word(std::string_view text) {
  const std::string shown = utf8::printable(text);
  // An empty text is not plain, so it becomes '' and still counts as one argument.
  const bool plain = !shown.empty() && std::all_of(shown.begin(), shown.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._-:/@%+=,").find(c) != std::string_view::npos;
  });
  if (plain) return shown;
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : shown) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace kiv::pairing
