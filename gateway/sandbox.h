// Sandbox: the system-call allow-list that confines the gateway once its backend is connected.
// Owns the list of calls the rest of a request may make (body intake, relay, response, the
// allocator, exit) and how the filter is installed; the request flow only says when.
#pragma once

// Installs the filter on the calling process: any call outside the list, or made through
// another architecture's entry, kills the process. False when the kernel refused it.
bool install_syscall_filter();

// The request flow's hook after the backend connection is open: installs the filter when the
// build enables the sandbox (GATEWAY_SANDBOX), else does nothing.
void confine_request();
