// OBX: observation/result; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field OBX-n.
constexpr Label kOBXLabels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - OBX"),
    L("Value Type"),
    L("Observation Identifier"),
    L("Observation Sub-ID"),
    L("Observation Value"),
    L("Units"),
    L("References Range"),
    L("Abnormal Flags"),
    L("Probability"),
    L("Nature of Abnormal Test"),  // 10
    L("Observation Result Status"),
    L("Date Last Obs Normal Values"),
    L("User Defined Access Checks"),
    L("Date/Time of the Observation"),
    L("Producer's ID"),
    L("Responsible Observer"),
    L("Observation Method"),
    L("Equipment Instance Identifier"),
    L("Date/Time of the Analysis"),  // 19
};
static_assert(sizeof kOBXLabels / sizeof kOBXLabels[0] == 19 + 1, "OBX labels fields 1 to 19");

constexpr SegmentLayout kOBXLayout = {"OBX", kOBXLabels, 19, 0};

}  // namespace

void COBX::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderFields(parser, input, writer, kOBXLayout, kNoRepetition);
}

}  // namespace hl7
