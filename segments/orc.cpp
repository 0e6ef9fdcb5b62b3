// ORC: common order; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field ORC-n.
constexpr Label kORCLabels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Order Control",
    "Placer Order Number",
    "Filler Order Number",
    "Placer Group Number",
    "Order Status",
    "Response Flag",
    "Quantity/Timing",
    "Parent",
    "Date/Time of Transaction",
    "Entered By",  // 10
    "Verified By",
    "Ordering Provider",
    "Enterer's Location",
    "Call Back Phone Number",
    "Order Effective Date/Time",
    "Order Control Code Reason",
    "Entering Organization",
    "Entering Device",
    "Action By",
    "Advanced Beneficiary Notice Code",  // 20
    "Ordering Facility Name",
    "Ordering Facility Address",
    "Ordering Facility Phone Number",
    "Ordering Provider Address",
    "Order Status Modifier",
    "Advanced Beneficiary Notice Override Reason",
    "Filler's Expected Availability Date/Time",
    "Confidentiality Code",
    "Order Type",
    "Enterer Authorization Mode",  // 30
};
// One entry more than there are fields, since entry 0 fills the place of the text before the first
// separator. A label added without raising the count stops the build.
static_assert(sizeof kORCLabels / sizeof kORCLabels[0] == 30 + 1, "ORC labels fields 1 to 30");

// The property mask is 0, so ORC|NW yields an Order Control element but leaves the property map
// empty.
constexpr SegmentLayout kORCLayout = {"ORC", kORCLabels, 30, 0};

}  // namespace

void CORC::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // Without keys to tell apart, a second ORC needs no number, so this calls RenderFields with
    // kNoRepetition where NK1 goes through RenderRepeated.
    RenderFields(parser, input, writer, kORCLayout, kNoRepetition);
}

}  // namespace hl7
