#pragma once
// The Windows form of modes 0700 and 0600: a protected DACL (nothing
// inherited from the folder above) that lets in the current user alone.

#include <windows.h>

#include <system_error>

namespace kiv::windows {

// Built once per process from the process token's user. `for_folder`: what
// is created inside inherits it. Null when the token cannot be read (`ec`
// then says why).
const SECURITY_ATTRIBUTES* owner_only_attributes(bool for_folder, std::error_code& ec);

}  // namespace kiv::windows
