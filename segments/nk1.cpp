// NK1: next of kin; records fields 2 to 9, numbered within the message like PID.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field NK1-n.
constexpr Label kNK1Labels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - NK1",
    "Name",
    "Relationship",
    "Address",
    "Phone Number",
    "Business Phone Number",
    "Contact Role",
    "Start Date",
    "End Date",
    "Next of Kin / Associated Parties Job Title",  // 10
    "Next of Kin / Associated Parties Job Code/Class",
    "Next of Kin / Associated Parties Employee Number",
    "Organization Name - NK1",
    "Marital Status",
    "Administrative Sex",
    "Date/Time of Birth",
    "Living Dependency",
    "Ambulatory Status",
    "Citizenship",
    "Primary Language",  // 20
    "Living Arrangement",
    "Publicity Code",
    "Protection Indicator",
    "Student Indicator",
    "Religion",
    "Mother's Maiden Name",
    "Nationality",
    "Ethnic Group",
    "Contact Reason",
    "Contact Person's Name",  // 30
    "Contact Person's Telephone Number",
    "Contact Person's Address",
    "Next of Kin/Associated Party's Identifiers",
    "Job Status",
    "Race",
    "Handicap",
    "Contact Person Social Security Number",
    "Next of Kin Birth Place",
    "VIP Indicator",  // 39
};
// Entry 0 is a placeholder, so a label's index equals its field number and 39 fields need 40
// entries. The 39 in the layout is a separate literal and has to change together with this one.
static_assert(sizeof kNK1Labels / sizeof kNK1Labels[0] == 39 + 1, "NK1 labels fields 1 to 39");

// Both ends of the range count: in NK1|1|N|R|A|P|B|C|S|E|J, the values N (field 2) to E (field 9)
// become properties, while 1 and J are rendered as elements only.
constexpr SegmentLayout kNK1Layout = {"NK1", kNK1Labels, 39, Fields(2, 9)};

}  // namespace

void CNK1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // A second NK1 before the next MSH gets keys such as NK1(1)--Name.
    RenderRepeated(parser, input, writer, kNK1Layout);
}

}  // namespace hl7
