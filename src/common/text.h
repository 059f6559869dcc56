// Texts built from pieces.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The pieces joined into one text. Messages are built with it: chains of string additions cost
// the shipped file much code.
std::string joinText(std::initializer_list<std::string_view> pieces);
