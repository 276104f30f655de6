// Linux: setenv, mkdtemp.
#include <malloc.h>
#include <stdlib.h>

#include <stdexcept>

#include "support/test_env.hpp"

namespace kiv::test {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string; afterwards
  // that same string holds the new directory's path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Can exceed the size asked for; a null `p` gives 0.
std::size_t heap_block_size(void* p) { return ::malloc_usable_size(p); }

}  // namespace kiv::test
