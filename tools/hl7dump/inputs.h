// The command line's files and directories as the list of documents to read.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace hl7dump {

// Each operand in order: "-" is standard input; a directory contributes every
// regular file below it (symbolic links to files included, entries whose
// names begin with a dot left out), sorted by path; anything else is taken as
// a file. An operand that does not exist, or a directory that cannot be
// listed, becomes an Input carrying the error, so that it is reported in its
// place among the others.
std::vector<Input> ExpandOperands(const std::vector<std::string>& operands);

}  // namespace hl7dump
