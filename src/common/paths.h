// Lexical Windows path handling; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

// Cleans a Windows path: "/" becomes "\", repeated separators collapse, "." parts go,
// ".." parts cancel the part before them (and vanish at a root), no trailing separator.
// A drive ("C:") or UNC share ("\\host\share") in front is kept as it is; a relative path
// stays relative (".\" goes before a first part that would read as a drive).
std::string cleanWindowsPath(std::string_view path);

// The data folder: root, "Almerit" and "Velmora" joined by backslashes, empty parts left out, cleaned.
std::string dataFolderPath(std::string_view root);

// A Windows path split at its last backslash: the folder before it ("C:" for "C:\x") and the
// last part after it. Without a backslash there is no folder and the last part is the whole path.
struct PathSplit {
  bool hasFolder = false;
  std::string_view folder;
  std::string_view last;
};
PathSplit splitPath(std::string_view path) noexcept;

// folder + "\" + name.
std::string joinPath(std::string_view folder, std::string_view name);
