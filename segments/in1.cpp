// IN1: insurance; records fields 1 to 11. Several IN1 segments of a message
// share their keys, the later value replacing the earlier.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field IN1-n.
constexpr Label kIN1Labels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - IN1",
    "Insurance Plan ID",
    "Insurance Company ID",
    "Insurance Company Name",
    "Insurance Company Address",
    "Insurance Co Contact Person",
    "Insurance Co Phone Number",
    "Group Number",
    "Group Name",
    "Insured's Group Emp ID",  // 10
    "Insured's Group Emp Name",
    "Plan Effective Date",
    "Plan Expiration Date",
    "Authorization Information",
    "Plan Type",
    "Name Of Insured",
    "Insured's Relationship To Patient",
    "Insured's Date Of Birth",
    "Insured's Address",
    "Assignment Of Benefits",  // 20
    "Coordination Of Benefits",
    "Coord Of Ben. Priority",
    "Notice Of Admission Flag",
    "Notice Of Admission Date",
    "Report Of Eligibility Flag",
    "Report Of Eligibility Date",
    "Release Information Code",
    "Pre-Admit Cert",
    "Verification Date/Time",
    "Verification By",  // 30
    "Type Of Agreement Code",
    "Billing Status",
    "Lifetime Reserve Days",
    "Delay Before L.R.Day",
    "Company Plan Code",
    "Policy Number",
    "Policy Deductible",
    "Policy Limit - Amount",
    "Policy Limit - Days",
    "Room Rate - Semi-Private",  // 40
    "Room Rate - Private",
    "Insured's Employment Status",
    "Insured's Administrative Sex",
    "Insured's Employer's Address",
    "Verification Status",
    "Prior Insurance Plan ID",
    "Coverage Type",
    "Handicap",
    "Insured's ID Number",
    "Signature Code",  // 50
    "Signature Code Date",
    "Insured's Birth Place",
    "VIP Indicator",  // 53
};
static_assert(sizeof kIN1Labels / sizeof kIN1Labels[0] == 53 + 1, "IN1 labels fields 1 to 53");

// Fields(1, 11) sets bits 1 to 11, which is 0xFFE. IN1-11 is therefore written and recorded, while
// IN1-12 is only written, since 0xFFE >> 12 is 0. A label in the mask is copied unchecked behind
// the key prefix, so keep it within the 64 bytes reserved there.
constexpr SegmentLayout kIN1Layout = {"IN1", kIN1Labels, 53, Fields(1, 11)};

}  // namespace

void CIN1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // Keys carry no segment number: "IN1--Group Number", or "msg1:IN1--Group Number" when the
    // message index is 1. Empty fields never reach SetProperty, so replacement works field by
    // field: if the first IN1 has group number G1 and group name North, and the second only group
    // number G2, the properties end as G2 and North.
    RenderFields(parser, input, writer, kIN1Layout, kNoRepetition);
}

}  // namespace hl7
