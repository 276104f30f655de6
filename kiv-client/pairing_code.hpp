#pragma once
// The pairing code as a person types it: the host shows "71-lemon-otter-tulip";
// it may come back with spaces instead of hyphens, split over several
// arguments, or cut short.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kiv::client {

// An example shaped like the codes the host shows, for messages and help.
inline constexpr std::string_view kExampleCode = "71-lemon-otter-tulip";

// Joins the typed pieces with hyphens, however they were separated (blanks,
// hyphens, several arguments). Fails when what remains is not a nameplate
// followed by at least one word. The message never repeats the words: they
// are the secret.
Result<std::string> normalise_code(const std::vector<std::string>& typed);

// The nameplate (the part before the first hyphen) of a normalised code.
std::string_view nameplate_of(std::string_view code);

}  // namespace kiv::client
