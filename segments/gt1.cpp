// GT1: guarantor; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field GT1-n.
constexpr Label kGT1Labels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - GT1",
    "Guarantor Number",
    "Guarantor Name",
    "Guarantor Spouse Name",
    "Guarantor Address",
    "Guarantor Ph Num - Home",
    "Guarantor Ph Num - Business",
    "Guarantor Date/Time Of Birth",
    "Guarantor Administrative Sex",
    "Guarantor Type",  // 10
    "Guarantor Relationship",
    "Guarantor SSN",
    "Guarantor Date - Begin",
    "Guarantor Date - End",
    "Guarantor Priority",
    "Guarantor Employer Name",
    "Guarantor Employer Address",
    "Guarantor Employer Phone Number",
    "Guarantor Employee ID Number",
    "Guarantor Employment Status",  // 20
    "Guarantor Organization Name",
    "Guarantor Billing Hold Flag",
    "Guarantor Credit Rating Code",
    "Guarantor Death Date And Time",
    "Guarantor Death Flag",
    "Guarantor Charge Adjustment Code",
    "Guarantor Household Annual Income",
    "Guarantor Household Size",
    "Guarantor Employer ID Number",
    "Guarantor Marital Status Code",  // 30
    "Guarantor Hire Effective Date",
    "Employment Stop Date",
    "Living Dependency",
    "Ambulatory Status",
    "Citizenship",
    "Primary Language",
    "Living Arrangement",
    "Publicity Code",
    "Protection Indicator",
    "Student Indicator",  // 40
    "Religion",
    "Mother's Maiden Name",
    "Nationality",
    "Ethnic Group",
    "Contact Person's Name",
    "Contact Person's Telephone Number",
    "Contact Reason",
    "Contact Relationship",
    "Job Title",
    "Job Code/Class",  // 50
    "Guarantor Employer's Organization Name",
    "Handicap",
    "Job Status",
    "Guarantor Financial Class",
    "Guarantor Race",
    "Guarantor Birth Place",
    "VIP Indicator",  // 57
};
// The count catches a missing or extra label but not two swapped ones, which would put values
// under the wrong names. Entry 0 makes it 58 for 57 fields.
static_assert(sizeof kGT1Labels / sizeof kGT1Labels[0] == 57 + 1, "GT1 labels fields 1 to 57");

// Fields past 57 are still read, so the loop reaches the end of the segment, but they are dropped
// without an element. The last field number has to stay below 64: RenderFields shifts the 64-bit
// mask right by the field number even when the mask is 0, and a shift by 64 or more is undefined.
constexpr SegmentLayout kGT1Layout = {"GT1", kGT1Labels, 57, 0};

}  // namespace

void CGT1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // Without a hook, each non-empty field from 1 to 57 is cleaned and written. The handler keeps
    // no count, so a second GT1 in a message produces an element just like the first.
    RenderFields(parser, input, writer, kGT1Layout, kNoRepetition);
}

}  // namespace hl7
