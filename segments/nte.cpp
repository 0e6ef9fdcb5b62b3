// NTE: notes and comments; records every rendered field. A comment keeps its
// first 250 bytes; NTE segments are numbered within the message whatever
// segment they follow.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field NTE-n.
constexpr Label kNTELabels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - NTE",
    "Source of Comment",
    "Comment",
    "Comment Type",  // 4
};
static_assert(sizeof kNTELabels / sizeof kNTELabels[0] == 4 + 1, "NTE labels fields 1 to 4");

constexpr SegmentLayout kNTELayout = {"NTE", kNTELabels, 4, Fields(1, 4)};

}  // namespace

void CNTE::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderRepeated(parser, input, writer, kNTELayout);
}

}  // namespace hl7
