// NK1: next of kin; records fields 2 to 9, numbered within the message like PID.
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field NK1-n.
constexpr Label kNK1Labels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - NK1"),
    L("Name"),
    L("Relationship"),
    L("Address"),
    L("Phone Number"),
    L("Business Phone Number"),
    L("Contact Role"),
    L("Start Date"),
    L("End Date"),
    L("Next of Kin / Associated Parties Job Title"),  // 10
    L("Next of Kin / Associated Parties Job Code/Class"),
    L("Next of Kin / Associated Parties Employee Number"),
    L("Organization Name - NK1"),
    L("Marital Status"),
    L("Administrative Sex"),
    L("Date/Time of Birth"),
    L("Living Dependency"),
    L("Ambulatory Status"),
    L("Citizenship"),
    L("Primary Language"),  // 20
    L("Living Arrangement"),
    L("Publicity Code"),
    L("Protection Indicator"),
    L("Student Indicator"),
    L("Religion"),
    L("Mother's Maiden Name"),
    L("Nationality"),
    L("Ethnic Group"),
    L("Contact Reason"),
    L("Contact Person's Name"),  // 30
    L("Contact Person's Telephone Number"),
    L("Contact Person's Address"),
    L("Next of Kin/Associated Party's Identifiers"),
    L("Job Status"),
    L("Race"),
    L("Handicap"),
    L("Contact Person Social Security Number"),
    L("Next of Kin Birth Place"),
    L("VIP Indicator"),  // 39
};
// Field 39 sits at index 39, which takes 40 entries because index 0 is a placeholder.
static_assert(sizeof kNK1Labels / sizeof kNK1Labels[0] == 39 + 1, "NK1 labels fields 1 to 39");

// NK1-1, the set ID, is rendered but not recorded, as the recorded range starts at 2 and ends with
// End Date (9).
constexpr SegmentLayout kNK1Layout = {"NK1", kNK1Labels, 39, Fields(2, 9)};

}  // namespace

// The count belongs to the handler object and lasts from one NK1 to the next, until Reset puts it
// back to 0 for a new message.
void CNK1::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    // The first NK1 of a message passes 0, the value Reset restores.
    RenderFields(parser, input, writer, kNK1Layout, repetition_);
    // Advancing comes after rendering; done earlier, the first NK1 would already be keyed as a
    // repeat.
    repetition_ = Advance(repetition_);
}

}  // namespace hl7
