// FT1: financial transaction; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field FT1-n.
constexpr Label kFT1Labels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - FT1",
    "Transaction ID",
    "Transaction Batch ID",
    "Transaction Date",
    "Transaction Posting Date",
    "Transaction Type",
    "Transaction Code",
    "Transaction Description",
    "Transaction Description - Alt",
    "Transaction Quantity",  // 10
    "Transaction Amount - Extended",
    "Transaction Amount - Unit",
    "Department Code",
    "Insurance Plan ID",
    "Insurance Amount",
    "Assigned Patient Location",
    "Fee Schedule",
    "Patient Type",
    "Diagnosis Code - FT1",
    "Performed By Code",  // 20
    "Ordered By Code",
    "Unit Cost",
    "Filler Order Number",
    "Entered By Code",
    "Procedure Code",
    "Procedure Code Modifier",
    "Advanced Beneficiary Notice Code",
    "Medically Necessary Duplicate Procedure Reason",
    "NDC Code",
    "Payment Reference ID",  // 30
    "Transaction Reference Key",  // 31
};
// RenderFields indexes the table by field number with lastField as its only limit, so the 32
// entries (0 to 31) have to reach that number. A dropped or doubled literal would shift each label
// after it.
static_assert(sizeof kFT1Labels / sizeof kFT1Labels[0] == 31 + 1, "FT1 labels fields 1 to 31");

// With a mask of 0 the prefetch loop makes no pass and no field reaches SetProperty.
constexpr SegmentLayout kFT1Layout = {"FT1", kFT1Labels, 31, 0};

}  // namespace

void CFT1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // With "|" as separator, "FT1|1||B7" splits into pieces 0 to 3; only 1 and 3 hold text and
    // become elements.
    RenderFields(parser, input, writer, kFT1Layout, kNoRepetition);
}

}  // namespace hl7
