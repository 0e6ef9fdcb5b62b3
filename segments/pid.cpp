// PID: patient identification; records identifiers, name, birth, sex, address
// and phones. The second and later PID of a message key their properties "PID(n)--".
#include "segments/field_loop.h"
#include "segments/handlers.h"

namespace hl7 {
namespace {

// Entry n labels field PID-n.
constexpr Label kPIDLabels[] = {
    "",  // field 0: text before the first separator, never rendered
    "Set ID - PID",
    "Patient ID",
    "Patient Identifier List",
    "Alternate Patient ID",
    "Patient Name",
    "Mother's Maiden Name",
    "Date/Time of Birth",
    "Administrative Sex",
    "Patient Alias",
    "Race",  // 10
    "Patient Address",
    "County Code",
    "Phone Number - Home",
    "Phone Number - Business",
    "Primary Language",
    "Marital Status",
    "Religion",
    "Patient Account Number",
    "SSN Number - Patient",
    "Driver's License Number - Patient",  // 20
    "Mother's Identifier",
    "Ethnic Group",
    "Birth Place",
    "Multiple Birth Indicator",
    "Birth Order",
    "Citizenship",
    "Veterans Military Status",
    "Nationality",
    "Patient Death Date and Time",
    "Patient Death Indicator",  // 30
    "Identity Unknown Indicator",
    "Identity Reliability Code",
    "Last Update Date/Time",
    "Last Update Facility",
    "Species Code",
    "Breed Code",
    "Strain",
    "Production Class Code",
    "Tribal Citizenship",  // 39
};
static_assert(sizeof kPIDLabels / sizeof kPIDLabels[0] == 39 + 1, "PID labels fields 1 to 39");

constexpr SegmentLayout kPIDLayout = {"PID", kPIDLabels, 39, (uint64_t{1} << 3) | (uint64_t{1} << 5) | (uint64_t{1} << 7) | (uint64_t{1} << 8) | (uint64_t{1} << 11) | (uint64_t{1} << 13) | (uint64_t{1} << 14)};

}  // namespace

void CPID::Render(CHL7Parser& parser, CStreamBuffer& input, CTokenWriter& writer) {
    RenderRepeated(parser, input, writer, kPIDLayout);
}

}  // namespace hl7
