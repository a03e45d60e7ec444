// How the process uses the C library's allocator: big page buffers are reused
// instead of being mapped and given back on every request, and what is free is
// given back to the system once the proxy has nothing to do.
#pragma once

// Sets up the allocator; called once at start-up, before any worker starts.
void TuneAllocator();
// Gives free memory of every allocator arena back to the system.
void ReleaseFreeMemory();
