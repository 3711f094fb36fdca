// The dotted IPv4 form both socket backends accept, read the same way on
// every system: the engine's own address test decides what is an address,
// and the backend must not disagree with it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Four decimal parts of at most three digits, each up to 255, and nothing
// else. Leading zeros are decimal (the system's own parsers refuse them or
// read them as octal). On success `value` is the address in host order.
bool ParseDottedAddress(const std::string& text, uint32_t* value);

}  // namespace platform
