// DG1: diagnosis; records coding method, date/time and type. Several DG1
// segments of a message share their keys, the later value replacing the earlier.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field DG1-n.
constexpr Label kDG1Labels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - DG1"),
    L("Diagnosis Coding Method"),
    L("Diagnosis Code"),
    L("Diagnosis Description"),
    L("Diagnosis Date/Time"),
    L("Diagnosis Type"),
    L("Major Diagnostic Category"),
    L("Diagnostic Related Group"),
    L("DRG Approval Indicator"),
    L("DRG Grouper Review Code"),  // 10
    L("Outlier Type"),
    L("Outlier Days"),
    L("Outlier Cost"),
    L("Grouper Version And Type"),
    L("Diagnosis Priority"),
    L("Diagnosing Clinician"),
    L("Diagnosis Classification"),
    L("Confidential Indicator"),
    L("Attestation Date/Time"),
    L("Diagnosis Identifier"),  // 20
    L("Diagnosis Action Code"),  // 21
};
static_assert(sizeof kDG1Labels / sizeof kDG1Labels[0] == 21 + 1, "DG1 labels fields 1 to 21");

constexpr SegmentLayout kDG1Layout = {"DG1", kDG1Labels, 21, (uint64_t{1} << 2) | (uint64_t{1} << 5) | (uint64_t{1} << 6)};

}  // namespace

void CDG1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderFields(parser, input, writer, kDG1Layout, kNoRepetition);
}

}  // namespace hl7
