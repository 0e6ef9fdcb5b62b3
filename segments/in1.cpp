// IN1: insurance; records fields 1 to 11. Several IN1 segments of a message
// share their keys, the later value replacing the earlier.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field IN1-n.
constexpr Label kIN1Labels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - IN1"),
    L("Insurance Plan ID"),
    L("Insurance Company ID"),
    L("Insurance Company Name"),
    L("Insurance Company Address"),
    L("Insurance Co Contact Person"),
    L("Insurance Co Phone Number"),
    L("Group Number"),
    L("Group Name"),
    L("Insured's Group Emp ID"),  // 10
    L("Insured's Group Emp Name"),
    L("Plan Effective Date"),
    L("Plan Expiration Date"),
    L("Authorization Information"),
    L("Plan Type"),
    L("Name Of Insured"),
    L("Insured's Relationship To Patient"),
    L("Insured's Date Of Birth"),
    L("Insured's Address"),
    L("Assignment Of Benefits"),  // 20
    L("Coordination Of Benefits"),
    L("Coord Of Ben. Priority"),
    L("Notice Of Admission Flag"),
    L("Notice Of Admission Date"),
    L("Report Of Eligibility Flag"),
    L("Report Of Eligibility Date"),
    L("Release Information Code"),
    L("Pre-Admit Cert"),
    L("Verification Date/Time"),
    L("Verification By"),  // 30
    L("Type Of Agreement Code"),
    L("Billing Status"),
    L("Lifetime Reserve Days"),
    L("Delay Before L.R.Day"),
    L("Company Plan Code"),
    L("Policy Number"),
    L("Policy Deductible"),
    L("Policy Limit - Amount"),
    L("Policy Limit - Days"),
    L("Room Rate - Semi-Private"),  // 40
    L("Room Rate - Private"),
    L("Insured's Employment Status"),
    L("Insured's Administrative Sex"),
    L("Insured's Employer's Address"),
    L("Verification Status"),
    L("Prior Insurance Plan ID"),
    L("Coverage Type"),
    L("Handicap"),
    L("Insured's ID Number"),
    L("Signature Code"),  // 50
    L("Signature Code Date"),
    L("Insured's Birth Place"),
    L("VIP Indicator"),  // 53
};
// Entry 0 is a placeholder, so 53 fields need 54 entries. The check catches a label left out or
// added, but two swapped labels still compile and would put values under the wrong names.
static_assert(sizeof kIN1Labels / sizeof kIN1Labels[0] == 53 + 1, "IN1 labels fields 1 to 53");

// The field count must stay equal to the last index of the table. Fields 1 to 11 become properties
// as well as elements, so Insured's Group Emp Name is the last one recorded; Plan Effective Date
// (12) and later labelled fields are rendered only.
constexpr SegmentLayout kIN1Layout = {"IN1", kIN1Labels, 53, Fields(1, 11)};

}  // namespace

// The handler holds no counter and so has nothing to reset when a new message starts.
void CIN1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // With kNoRepetition a second IN1 gets no number in its keys. Its elements are still written
    // after those of the first; just the properties are overwritten.
    RenderFields(parser, input, writer, kIN1Layout, kNoRepetition);
}

}  // namespace hl7
