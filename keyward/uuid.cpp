/*
 * Checks an account id by length, then byte by byte, without folding case.
 */
#include "keyward/uuid.h"

namespace keyward {

bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Groups of 8, 4, 4 and 4 digits put the hyphens at these indexes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace keyward
