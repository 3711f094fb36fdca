// Placeholder definition until the extractor lands; it replaces this file.
#include "unzip/zip.h"

namespace zip {

int ExtractAll(const std::string&, const std::string&, const ProgressHandler&) {
  return -1;
}

}  // namespace zip
