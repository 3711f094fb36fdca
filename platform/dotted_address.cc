#include "platform/dotted_address.h"

namespace platform {

bool ParseDottedAddress(const std::string& text, uint32_t* value) {
  uint32_t result = 0;
  size_t i = 0;
  for (int parts = 0; parts < 4; ++parts) {
    if (parts > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    uint32_t part = 0;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || part > 255) return false;
    result = (result << 8) | part;
  }
  if (i != text.size()) return false;
  *value = result;
  return true;
}

}  // namespace platform
