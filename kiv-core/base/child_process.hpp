#pragma once
// The handle of a started child holds what its OS needs to wait for it,
// stop it and reach its piped streams: one definition per OS.

#ifdef _WIN32
#include "base/child_process_windows.hpp"
#else
#include "base/child_process_linux.hpp"
#endif
