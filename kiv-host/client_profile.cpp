#include "client_profile.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "base/state_files.hpp"
#include "base/utf8.hpp"

namespace kiv::host {

std::string client_profile_id(std::string_view routing_id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only a broken crypto library makes SHA-256 fail; a made-up id would lose the profile.
  if (EVP_Digest(routing_id.data(), routing_id.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < 8)
    std::abort();
  std::string id;
  for (std::size_t i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

Status prepare_client_profile(const std::filesystem::path& profile) {
  const auto preferences = profile / "Default" / "Preferences";
  std::error_code ec;
  if (std::filesystem::exists(preferences, ec) || ec) return Ok{};
  const std::string downloads = (profile / "Downloads").string();
  // The preferences are JSON text; a path that is not UTF-8 cannot be written there.
  if (!utf8::valid(downloads)) return Ok{};
  nlohmann::json seed;
  seed["download"]["default_directory"] = downloads;
  seed["download"]["prompt_for_download"] = false;
  seed["savefile"]["default_directory"] = downloads;
  if (auto written = write_json_atomic(preferences, seed.dump()); !written)
    return wrap(std::move(written).error(), "prepare profile {}", profile.string());
  return Ok{};
}

std::filesystem::path client_profile_dir(const std::filesystem::path& data_dir, std::string_view routing_id) {
  return data_dir / "profiles" / client_profile_id(routing_id);
}

}  // namespace kiv::host
