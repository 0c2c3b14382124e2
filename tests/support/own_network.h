#pragma once
// Moves this test process into a network namespace of its own with only loopback up, so
// that active LAN engines reach no real network whoever runs the test.

namespace elmavor::testing {

// True once this process is in a namespace of its own; false where the system does not
// allow it (not root, no namespaces), leaving the process where it was.
bool enter_own_network();

}  // namespace elmavor::testing
