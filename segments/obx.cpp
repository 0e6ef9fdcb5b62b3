// OBX: observation/result; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field OBX-n.
constexpr Label kOBXLabels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - OBX",
    "Value Type",
    "Observation Identifier",
    "Observation Sub-ID",
    "Observation Value",
    "Units",
    "References Range",
    "Abnormal Flags",
    "Probability",
    "Nature of Abnormal Test",  // 10
    "Observation Result Status",
    "Date Last Obs Normal Values",
    "User Defined Access Checks",
    "Date/Time of the Observation",
    "Producer's ID",
    "Responsible Observer",
    "Observation Method",
    "Equipment Instance Identifier",
    "Date/Time of the Analysis",  // 19
};
static_assert(sizeof kOBXLabels / sizeof kOBXLabels[0] == 19 + 1, "OBX labels fields 1 to 19");

constexpr SegmentLayout kOBXLayout = {"OBX", kOBXLabels, 19, 0};

}  // namespace

void COBX::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderFields(parser, input, writer, kOBXLayout, kNoRepetition);
}

}  // namespace hl7
