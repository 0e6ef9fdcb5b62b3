/*
 * Default handler bodies: Render consumes no input, Reset changes no state.
 */
#include "segments/base_segment.h"

namespace hl7 {

void CBaseSegment::Render(CHL7Parser&, CStreamBuffer&, CTokenWriter&) {}

void CBaseSegment::Reset() {}

}  // namespace hl7
