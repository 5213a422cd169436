// Two words of the emulated network's state that the daemon core reads too.
#pragma once

#include <atomic>
#include <cstdint>

// Set while a configuration command rebuilds the network; the cycle then skips.
extern std::atomic<bool> g_reconfiguring;
// The emulated network's AL state, copied into every slave entry by the background pass.
extern std::atomic<std::uint16_t> g_netState;
