// The command line: splitting a Windows command line, and the one option -service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a whole command line (UTF-8) into arguments by the Windows C runtime's rules.
// Argument zero keeps everything up to its closing quote or first blank, as written.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

struct ParsedOptions {
  enum class Outcome { Run, Usage, Failed };
  Outcome outcome = Outcome::Run;
  std::string service;   // the -service value; empty means run the program
  std::string output;    // text for standard error (error line and usage summary)
  int exitStatus = 0;    // for Usage (0) and Failed (2)
};

// Parses the arguments after argument zero; argument zero names the program in the usage summary.
ParsedOptions parseOptions(const std::vector<std::string>& args);

std::string usageText(std::string_view programName);
