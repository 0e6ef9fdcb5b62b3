// FHS: the file header. Switches message numbering on (the index goes from -1
// to 0) and advances it at every further FHS; writes nothing.
#include "input/stream_buffer.h"
#include "parser/hl7_parser.h"
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {

void CFHS::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter&) {
    parser.SetMessageIndex(Advance(parser.MessageIndex()));
    input.SkipLine();
}

}  // namespace hl7
