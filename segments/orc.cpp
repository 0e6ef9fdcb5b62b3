// ORC: common order; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field ORC-n.
constexpr Label kORCLabels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Order Control"),
    L("Placer Order Number"),
    L("Filler Order Number"),
    L("Placer Group Number"),
    L("Order Status"),
    L("Response Flag"),
    L("Quantity/Timing"),
    L("Parent"),
    L("Date/Time of Transaction"),
    L("Entered By"),  // 10
    L("Verified By"),
    L("Ordering Provider"),
    L("Enterer's Location"),
    L("Call Back Phone Number"),
    L("Order Effective Date/Time"),
    L("Order Control Code Reason"),
    L("Entering Organization"),
    L("Entering Device"),
    L("Action By"),
    L("Advanced Beneficiary Notice Code"),  // 20
    L("Ordering Facility Name"),
    L("Ordering Facility Address"),
    L("Ordering Facility Phone Number"),
    L("Ordering Provider Address"),
    L("Order Status Modifier"),
    L("Advanced Beneficiary Notice Override Reason"),
    L("Filler's Expected Availability Date/Time"),
    L("Confidentiality Code"),
    L("Order Type"),
    L("Enterer Authorization Mode"),  // 30
};
// 31 entries: the placeholder at index 0 and fields 1 to 30. A missing label would shift the later
// ones by one field, and this stops the build instead.
static_assert(sizeof kORCLabels / sizeof kORCLabels[0] == 30 + 1, "ORC labels fields 1 to 30");

// The last value has one bit per recorded field; 0 sets none, so an ORC adds elements to the
// stream but no properties.
constexpr SegmentLayout kORCLayout = {"ORC", kORCLabels, 30, 0};

}  // namespace

// No state is kept between calls, so any number of ORC segments render alike.
void CORC::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // As nothing is recorded, there are no keys to tell apart and no repetition number is needed.
    RenderFields(parser, input, writer, kORCLayout, kNoRepetition);
}

}  // namespace hl7
