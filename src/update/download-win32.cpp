// Placeholder until the download lands.
#include "update/download.h"

namespace update {

Error updateFile(const std::string&, std::string_view, std::string_view) {
  return Error("download is not available in this build");
}

}  // namespace update
