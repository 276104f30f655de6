#pragma once
// What `kiv-client hosts` prints, in three forms: a table for a person, tab-
// separated lines for a pipe, and JSON for scripts.

#include <string>
#include <vector>

#include "kiv-client/hosts.hpp"

namespace kiv::client {

enum class ListingForm {
  table,  // a header and aligned columns (standard output is a terminal)
  lines,  // one line per host, whole values separated by tabs, no header
  json,   // one JSON array of objects
};

// Each host's name (escaped: it is the host's own text), relay URL, routing
// id and key fingerprint; never the key itself. An empty registry reads
// "no paired hosts" (an empty array in JSON).
std::string hosts_listing(const std::vector<PairedHost>& hosts, ListingForm form);

}  // namespace kiv::client
