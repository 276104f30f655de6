#include "pairing/pair_flow.hpp"

#include "crypto/keycodec.hpp"

namespace kiv::pairing {

boost::asio::awaitable<Result<std::string>> exchange_and_record(ConnectionInputs in, std::string relay,
                                                                RegistryFormat registry, std::filesystem::path dir,
                                                                std::chrono::steady_clock::duration deadline) {
  KIV_CO_TRY(PairedPeer other, co_await exchange_under_deadline(std::move(in), deadline));
  Peer record{other.name, std::move(relay), other.routing_id, encode_key(other.static_pub)};
  KIV_CO_CHECK(add_to_registry(registry, dir, std::move(record)));
  co_return std::move(other.name);
}

}  // namespace kiv::pairing
