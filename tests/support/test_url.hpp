#pragma once
// URLs that tests spell out; one that does not parse fails the test.

#include <gtest/gtest.h>

#include <string_view>

#include "net/url_parser.hpp"

namespace kiv::test {

inline Url test_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) {
    ADD_FAILURE() << "test URL " << text << ": " << parsed.error().chain();
    return {};
  }
  return std::move(*parsed);
}

}  // namespace kiv::test
