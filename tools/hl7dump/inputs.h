// The command line's files and directories as the list of documents to read.
#pragma once

#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace hl7dump {

// A name to read: a command-line operand, or a name from a --files0-from
// list, which is always a path ("-" there is a file called "-").
struct Operand {
    std::string name;
    bool listed = false;
};

// Each operand in order: "-" is standard input; a directory contributes every
// regular file below it (symbolic links to files included, entries whose
// names begin with a dot left out), sorted by path; anything else is taken as
// a file. An operand that does not exist, or a directory that cannot be
// listed, becomes an Input carrying the error, so that it is reported in its
// place among the others. Every entry of a directory that is passed over
// (a FIFO, a socket, a device, a dangling symbolic link, a link loop, a link
// to a directory, a file the run writes: "input file is output file") is
// named on standard error unless quiet. Each Input keeps the position of
// its operand in index.
std::vector<Input> ExpandOperands(const std::vector<Operand>& operands, const WrittenFiles& written,
                                  bool quiet);

// --list-files0: writes the path of every input that a run would open to
// standard output, each ended by a NUL byte, and names on standard error each
// input that cannot be listed (standard input, a directory that cannot be
// read, an empty name). Returns the exit status: 0, 1 when an input was
// named on standard error, 3 when standard output could not be written.
int ListInputs(const std::vector<Input>& inputs);

// Appends the NUL-separated names in the file at path ("-": standard input)
// to names; a last name may or may not end with a NUL. False with a message
// when the list cannot be read.
bool ReadNameList(const std::string& path, std::vector<Operand>& names, std::string& error);

}  // namespace hl7dump
