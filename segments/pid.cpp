// PID: patient identification; records identifiers, name, birth, sex, address
// and phones. The second and later PID of a message key their properties "PID(n)--".
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field PID-n.
constexpr Label kPIDLabels[] = {
    L(""),  // field 0: text before the first separator, never rendered
    L("Set ID - PID"),
    L("Patient ID"),
    L("Patient Identifier List"),
    L("Alternate Patient ID"),
    L("Patient Name"),
    L("Mother's Maiden Name"),
    L("Date/Time of Birth"),
    L("Administrative Sex"),
    L("Patient Alias"),
    L("Race"),  // 10
    L("Patient Address"),
    L("County Code"),
    L("Phone Number - Home"),
    L("Phone Number - Business"),
    L("Primary Language"),
    L("Marital Status"),
    L("Religion"),
    L("Patient Account Number"),
    L("SSN Number - Patient"),
    L("Driver's License Number - Patient"),  // 20
    L("Mother's Identifier"),
    L("Ethnic Group"),
    L("Birth Place"),
    L("Multiple Birth Indicator"),
    L("Birth Order"),
    L("Citizenship"),
    L("Veterans Military Status"),
    L("Nationality"),
    L("Patient Death Date and Time"),
    L("Patient Death Indicator"),  // 30
    L("Identity Unknown Indicator"),
    L("Identity Reliability Code"),
    L("Last Update Date/Time"),
    L("Last Update Facility"),
    L("Species Code"),
    L("Breed Code"),
    L("Strain"),
    L("Production Class Code"),
    L("Tribal Citizenship"),  // 39
};
static_assert(sizeof kPIDLabels / sizeof kPIDLabels[0] == 39 + 1, "PID labels fields 1 to 39");

constexpr SegmentLayout kPIDLayout = {"PID", kPIDLabels, 39, (uint64_t{1} << 3) | (uint64_t{1} << 5) | (uint64_t{1} << 7) | (uint64_t{1} << 8) | (uint64_t{1} << 11) | (uint64_t{1} << 13) | (uint64_t{1} << 14)};

}  // namespace

void CPID::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderFields(parser, input, writer, kPIDLayout, repetition_);
    repetition_ = Advance(repetition_);
}

}  // namespace hl7
