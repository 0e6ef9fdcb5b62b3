// hl7dump's messages on standard error and the names they carry.
//
// Every message is one line: "hl7dump: NAME: CAUSE". A file name may hold any
// byte but NUL, so before it is written to a terminal or a log its control
// characters are escaped: a name with a newline cannot split the line, one
// with escape codes cannot drive the terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace hl7dump {

// prefix, then byte as two lower-case hex digits (the \xHH, \u00HH and
// \udcHH escapes, and the hex of XML's namehex).
void AppendHexByte(const char* prefix, unsigned char byte, std::string& out);

// text with every byte below 0x20 and 0x7F written as \n, \t, \r, \e or \xHH,
// and the backslash as \\; every other byte (UTF-8 included) as it stands.
std::string EscapeControls(const std::string& text);

// "hl7dump: NAME: CAUSE\n" with both escaped.
std::string FileMessage(const std::string& name, const std::string& cause);

// Writes FileMessage(name, cause) to standard error.
void PrintFileMessage(const std::string& name, const std::string& cause);

// text as the body of a JSON string (without the quotes): ", \ and control
// characters escaped as in every JSON string hl7dump writes, valid UTF-8 as
// it stands, and each byte of an invalid sequence as \udcXX (XX the byte),
// the form in which a surrogate-escaping decoder (Python's os.fsdecode, for
// one) gives back the original bytes. Every JSON string hl7dump writes is
// escaped here: the "file" member of the JSON output and the report's lines
// carry names in this form, and decoded texts (valid UTF-8) come out as
// they are but for the escapes.
void AppendJsonString(const char* text, size_t size, std::string& out);
std::string JsonName(const std::string& text);

}  // namespace hl7dump
