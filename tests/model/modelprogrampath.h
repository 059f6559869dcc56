// The install check's looks over the NT model, for one principal (LocalSystem at the service's
// start, the elevated administrator of `-service install`): the same opens, accesses and
// reparse data as programplace-win32.cpp (SystemLooker) asks of Windows, so that the real walk,
// programPlaceFinding, runs against the model's rules. Thin on purpose: when that file changes
// what it asks for, this changes with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/ntmodel.h"
#include "service/programpath.h"

namespace ntmodel {

// What FSCTL_GET_REPARSE_POINT returns for a link of the model (MS-FSCC 2.1.2.4 and 2.1.2.5):
// a symbolic link's or a junction's substitute name ("\??\C:\x", or a relative symbolic link's
// target with SYMLINK_FLAG_RELATIVE) and its print name; nothing for another object.
std::vector<std::uint8_t> reparseData(const Object& link);

class ModelLooker : public service::PathLooker {
 public:
  ModelLooker(Volume& volume, const Token& self) : volume_(volume), self_(self) {}
  service::PathEntry look(const std::string& path) noexcept override;
  std::string finalPath(const std::string& program) noexcept override;

  std::vector<std::string> looked;  // every path looked at, in order
  // More looks than a walk of the most links a path may pass can take: then every entry is missing.
  static constexpr std::size_t maxLooks = 4096;

 private:
  Volume& volume_;
  const Token& self_;
};

}  // namespace ntmodel
