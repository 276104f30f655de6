#pragma once
// The number the OS gives a process: pid_t here, a process id (a DWORD,
// held signed so that -1 can stand for none) on Windows.

#ifdef _WIN32
namespace kiv {
using Pid = long long;
}
#else
#include <sys/types.h>
namespace kiv {
using Pid = pid_t;
}
#endif
