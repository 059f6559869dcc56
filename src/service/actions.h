// The control actions of -service, in the order they are matched and listed.
#pragma once

#include <string>
#include <vector>

namespace service {

inline const std::vector<std::string>& controlActionNames() {
  static const std::vector<std::string> names = {"start", "stop", "restart", "install", "uninstall"};
  return names;
}

}  // namespace service
