/*
 * Parses the command line into the variables bound to the options; --help prints usage and the
 * table and yields false, and require raises the same option error.
 */
#include "tools/common/Options.h"

#include <iostream>

namespace po = boost::program_options;

bool tools::parseCommandLine(int argc, char** argv, const po::options_description& options, const std::string& usage,
                             const po::positional_options_description* positional) {
    po::command_line_parser parser(argc, argv);
    parser.options(options);
    if (positional)
        parser.positional(*positional);
    po::variables_map values;
    po::store(parser.run(), values);
    // Fills the bound variables before --help is checked.
    po::notify(values);
    if (!values.count("help"))
        return true;
    std::cout << usage << options << "\n";
    return false;
}

void tools::require(bool good, const std::string& problem) {
    if (!good)
        throw po::error(problem);
}
