#pragma once
// What the Windows console handler does, reachable without a console: the
// handler itself only calls console_event(), so tests raise the same path
// directly.

#include <windows.h>

namespace kiv::console_events {

// Hands `event` to every event loop that waits for requests. Returns
// whether the event was taken (FALSE lets the system's default end the
// process). For a closed console, a log-off or a shut-down it returns only
// when the process ends (the system ends it as soon as the handler
// returns) or after the system's own limit has passed.
BOOL console_event(DWORD event);

// Tests: lets a held console_event() return, as the end of the process would.
void release_held_for_tests();

}  // namespace kiv::console_events
