#pragma once

// The command-line handling the tools share: --help prints the option table and ends with status 1,
// a bad command line ends with status 2 and the reason.

#include <string>

#include <boost/program_options.hpp>

namespace tools {

// Stores the command line into the variables bound to `options` (and the positional ones). False
// when --help was given: `usage` (if any) and the option table have then been printed. Throws the
// option library's error for a bad command line.
bool parseCommandLine(int argc, char** argv, const boost::program_options::options_description& options,
                      const std::string& usage = "",
                      const boost::program_options::positional_options_description* positional = nullptr);

// Throws the option library's error with `problem` unless `good`: a value out of its range.
void require(bool good, const std::string& problem);

}  // namespace tools
