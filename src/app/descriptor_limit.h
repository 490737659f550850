#pragma once
// The descriptor limit: every connection kiv holds (a PHP poster, a syslog sender, a waiting
// client) takes a descriptor, and the soft limit that a shell or service manager starts
// processes with (often 1,024) is far below what the endpoints are meant to keep open. Like
// other servers, kiv raises its soft limit to the hard limit at start.

#include <sys/resource.h>

namespace kiv::app {

// Raises the soft RLIMIT_NOFILE of the process to its hard limit; returns the soft limit in
// effect afterwards. A refusal leaves the limit as it was: kiv works with it, only with fewer
// connections at once. Called in main before any source starts.
rlim_t RaiseDescriptorLimit();

}  // namespace kiv::app
