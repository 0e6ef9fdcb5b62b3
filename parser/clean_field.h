// Field text cleaning and MSH-18 character-set names.
#pragma once

#include <cstdint>

namespace hl7 {

// Cleans length bytes of field text in place: component and subcomponent
// separators become spaces, escape sequences (escape character through the
// next escape character) are dropped, an unterminated escape cuts the text.
// REQUIRES: text has room for length + 1 bytes. A NUL follows the cleaned
// text; the result is its length.
int32_t CleanFieldValue(char* text, uint32_t length, char component, char repetition,
                        char escape, char subcomponent);

// CleanFieldValue without the terminating NUL: only text[0, length) is read
// and written, so a field can be cleaned where it stands in the input window.
// Returns the cleaned length.
uint32_t CleanFieldText(char* text, uint32_t length, char component, char escape,
                        char subcomponent);

// CleanFieldText for a text followed by at least 16 readable bytes (its
// window or buffer is padded): a short field or the tail of a long one is
// then taken as one 16-byte block. The bytes after the text are read, never
// changed, and never affect the result.
uint32_t CleanFieldTextPadded(char* text, uint32_t length, char component, char escape,
                              char subcomponent);

// Maps an MSH-18 name to a character-set code by case-sensitive substring
// search ("ASCII", "UNICODE", "8859/1" ... "8859/9", first found wins).
int32_t CharsetFromName(const char* name);

}  // namespace hl7
