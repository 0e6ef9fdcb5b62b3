// GT1: guarantor; one element per labelled field, no properties.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field GT1-n.
constexpr Label kGT1Labels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - GT1"),
    L("Guarantor Number"),
    L("Guarantor Name"),
    L("Guarantor Spouse Name"),
    L("Guarantor Address"),
    L("Guarantor Ph Num - Home"),
    L("Guarantor Ph Num - Business"),
    L("Guarantor Date/Time Of Birth"),
    L("Guarantor Administrative Sex"),
    L("Guarantor Type"),  // 10
    L("Guarantor Relationship"),
    L("Guarantor SSN"),
    L("Guarantor Date - Begin"),
    L("Guarantor Date - End"),
    L("Guarantor Priority"),
    L("Guarantor Employer Name"),
    L("Guarantor Employer Address"),
    L("Guarantor Employer Phone Number"),
    L("Guarantor Employee ID Number"),
    L("Guarantor Employment Status"),  // 20
    L("Guarantor Organization Name"),
    L("Guarantor Billing Hold Flag"),
    L("Guarantor Credit Rating Code"),
    L("Guarantor Death Date And Time"),
    L("Guarantor Death Flag"),
    L("Guarantor Charge Adjustment Code"),
    L("Guarantor Household Annual Income"),
    L("Guarantor Household Size"),
    L("Guarantor Employer ID Number"),
    L("Guarantor Marital Status Code"),  // 30
    L("Guarantor Hire Effective Date"),
    L("Employment Stop Date"),
    L("Living Dependency"),
    L("Ambulatory Status"),
    L("Citizenship"),
    L("Primary Language"),
    L("Living Arrangement"),
    L("Publicity Code"),
    L("Protection Indicator"),
    L("Student Indicator"),  // 40
    L("Religion"),
    L("Mother's Maiden Name"),
    L("Nationality"),
    L("Ethnic Group"),
    L("Contact Person's Name"),
    L("Contact Person's Telephone Number"),
    L("Contact Reason"),
    L("Contact Relationship"),
    L("Job Title"),
    L("Job Code/Class"),  // 50
    L("Guarantor Employer's Organization Name"),
    L("Handicap"),
    L("Job Status"),
    L("Guarantor Financial Class"),
    L("Guarantor Race"),
    L("Guarantor Birth Place"),
    L("VIP Indicator"),  // 57
};
// The 31 above and the 57 here must each agree with the lastField of their layout. A lastField
// beyond the table would make the loop read past its end. It must also stay below 64, because the
// loop shifts the 64-bit property mask by the field number.
static_assert(sizeof kGT1Labels / sizeof kGT1Labels[0] == 57 + 1, "GT1 labels fields 1 to 57");

// With the mask at 0, guarantor data such as field 12 goes to the token writer only and is never
// recorded as a document property.
constexpr SegmentLayout kGT1Layout = {"GT1", kGT1Labels, 57, 0};

}  // namespace

// Empty fields are skipped but still counted, so labels stay aligned. With '|' as separator, the
// rest of a line "|1||Smith" gives an empty piece 0, then "1" as field 1 under "Set ID - GT1",
// nothing for field 2, and "Smith" as field 3 under "Guarantor Name".
void CGT1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // The defaults apply: counting starts at piece 0, the text before the first separator, and no
    // hook takes over a field.
    RenderFields(parser, input, writer, kGT1Layout, kNoRepetition);
}

}  // namespace hl7
