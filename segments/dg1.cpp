// DG1: diagnosis; records coding method, date/time and type. Several DG1
// segments of a message share their keys, the later value replacing the earlier.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field DG1-n.
constexpr Label kDG1Labels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - DG1",
    "Diagnosis Coding Method",
    "Diagnosis Code",
    "Diagnosis Description",
    "Diagnosis Date/Time",
    "Diagnosis Type",
    "Major Diagnostic Category",
    "Diagnostic Related Group",
    "DRG Approval Indicator",
    "DRG Grouper Review Code",  // 10
    "Outlier Type",
    "Outlier Days",
    "Outlier Cost",
    "Grouper Version And Type",
    "Diagnosis Priority",
    "Diagnosing Clinician",
    "Diagnosis Classification",
    "Confidential Indicator",
    "Attestation Date/Time",
    "Diagnosis Identifier",  // 20
    "Diagnosis Action Code",  // 21
};
static_assert(sizeof kDG1Labels / sizeof kDG1Labels[0] == 21 + 1, "DG1 labels fields 1 to 21");

constexpr SegmentLayout kDG1Layout = {"DG1", kDG1Labels, 21, (uint64_t{1} << 2) | (uint64_t{1} << 5) | (uint64_t{1} << 6)};

}  // namespace

void CDG1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderFields(parser, input, writer, kDG1Layout, kNoRepetition);
}

}  // namespace hl7
