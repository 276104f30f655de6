#pragma once
// The host's long-term X25519 key pair, kept in identity.json in the config
// directory and created on first use.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "crypto/x25519.hpp"

namespace kiv {

struct HostIdentity {
  Key32 private_key;
  Key32 public_key;
};

// The exact text of identity.json for these keys (131 bytes, no final newline).
std::string identity_file_text(const HostIdentity& identity);

// Loads config_dir/identity.json, or creates a fresh key pair and saves it when
// the file does not exist. The file is written with mode 0600 since it holds
// the private key. The public key is taken as stored, not recomputed.
Result<HostIdentity> load_or_create_identity(const std::filesystem::path& config_dir);

}  // namespace kiv
