// FT1: financial transaction; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field FT1-n.
constexpr Label kFT1Labels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - FT1"),
    L("Transaction ID"),
    L("Transaction Batch ID"),
    L("Transaction Date"),
    L("Transaction Posting Date"),
    L("Transaction Type"),
    L("Transaction Code"),
    L("Transaction Description"),
    L("Transaction Description - Alt"),
    L("Transaction Quantity"),  // 10
    L("Transaction Amount - Extended"),
    L("Transaction Amount - Unit"),
    L("Department Code"),
    L("Insurance Plan ID"),
    L("Insurance Amount"),
    L("Assigned Patient Location"),
    L("Fee Schedule"),
    L("Patient Type"),
    L("Diagnosis Code - FT1"),
    L("Performed By Code"),  // 20
    L("Ordered By Code"),
    L("Unit Cost"),
    L("Filler Order Number"),
    L("Entered By Code"),
    L("Procedure Code"),
    L("Procedure Code Modifier"),
    L("Advanced Beneficiary Notice Code"),
    L("Medically Necessary Duplicate Procedure Reason"),
    L("NDC Code"),
    L("Payment Reference ID"),  // 30
    L("Transaction Reference Key"),  // 31
};
// The loop indexes the table by field number up to lastField, so 31 fields need 32 entries,
// counting the placeholder at 0. The check catches a missing or extra label, but not two labels in
// swapped order.
static_assert(sizeof kFT1Labels / sizeof kFT1Labels[0] == 31 + 1, "FT1 labels fields 1 to 31");

// The zero mask keeps every FT1 field out of the property map. Fields from 32 on are still read,
// to reach the line end, but not written.
constexpr SegmentLayout kFT1Layout = {"FT1", kFT1Labels, 31, 0};

}  // namespace

void CFT1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // The repetition number only shapes property keys, and FT1 stores none, so no counter is
    // needed here.
    RenderFields(parser, input, writer, kFT1Layout, kNoRepetition);
}

}  // namespace hl7
