// One file from the update server into the data folder.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace update {

// Fetches https://<server>/v1/<remoteName>/?version=<version> and stores a 200 body in
// dataFolder\<localName>. Returns the error text on any failure.
Error updateFile(const std::string& dataFolder, std::string_view remoteName, std::string_view localName);

}  // namespace update
