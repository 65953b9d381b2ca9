// Further local addresses for tests whose peers must not be ::1. Just after
// an address is added the kernel may still drop the first datagrams to it, so
// the address counts as added only once a datagram has gone to it and back.
#pragma once

#include <string>

namespace tmtest {

// Adds `address`/`prefix` to `link` (already there is fine) and waits, with a
// generous deadline, until it takes datagrams; false when either fails.
bool addLocalAddress(const std::string& address, const std::string& link = "lo", int prefix = 128);

// Waits until a datagram to `address` arrives and an answer from it comes
// back: from [::1] for an address of global scope, from the address itself
// for a link-local one (`link` gives its scope).
bool takesDatagrams(const std::string& address, const std::string& link = "lo");

}  // namespace tmtest
