#pragma once
// A registry followed while a program serves from it: after each change of
// the file, once it has settled, the records the file holds now.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_watch.hpp"
#include "base/log.hpp"
#include "pairing/peers.hpp"

namespace kiv {

struct RegistryWatch {
  RegistryFormat format;
  std::filesystem::path dir;
  FileWatch file;
  log::Scope scope;
  std::string problem;  // what the last read that failed said, until one works
};

// Watches the registry in `dir`. Changes from now on are seen: read the
// records after this, not before. Errors as watch_file's.
Result<RegistryWatch> watch_registry(const boost::asio::any_io_executor& ex, const RegistryFormat& format,
                                     const std::filesystem::path& dir, log::Scope scope);

// The records after the next settled change (the same records, as often as
// not). A file that cannot be read or decoded (being edited by hand, say) is
// passed over with one WARN for as long as it fails the same way, and the
// wait goes on: the caller keeps what it has. A missing file is an empty
// registry, as for load_registry. Fails once the file can no longer be watched.
boost::asio::awaitable<Result<std::vector<Peer>>> next_records(RegistryWatch& watch);

}  // namespace kiv
