// Synthetic HL7 v2 traffic; see corpus_generator.h.
//
// Each message comes from one of a handful of sending systems, which differ
// the way real feeds differ: HL7 version, whether empty trailing fields are
// kept, whether MSH-18 names a character set, and how chatty their notes are.
// Field contents follow the shapes seen in public sample files: XPN names
// with components and the occasional subcomponent, CX identifier lists with
// repetitions, XAD addresses, coded CWE values with their coding system, and
// escape sequences (\T\ \S\ \F\ \R\ \E\, \.br\, \H\ \N\, hex \X..\) inside
// free text.
//
// The same seed gives the same bytes with every compiler: no expression
// draws twice from the generator where C++ leaves the order open (the
// operands of +, the arguments of one call). Draws stand in statements of
// their own, or in the calls of one chain (line_.F(a).F(b)), which C++17
// evaluates left to right.
#include "bench/corpus_generator.h"

#include <cstring>
#include <string_view>

namespace hl7bench {

namespace {

// ---- Deterministic PRNG: xoshiro256** seeded through splitmix64 ----------
class Rng {
public:
    // Expands one 64-bit seed into four state words. The mixing steps are one-to-one and the
    // running seed differs for each word, so no two words are equal and at most one can be zero.
    // The generator needs this: from an all-zero state it would return zero forever.
    explicit Rng(uint64_t seed) {
        for (uint64_t& word : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    uint64_t Next() {
        // The result comes from s_[1] before the state moves on. The order of the xor steps
        // matters as well, since s_[1] and s_[0] take in words changed just above them; another
        // order gives other bytes for the same seed.
        const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); n > 0. Multiply-shift keeps it portable.
    uint32_t Below(uint32_t n) {
        // The upper 32 bits of the draw are scaled by n and the upper half of the product is kept:
        // 0x80000000 with n = 6 gives 3. They are below 2^32, so the result stays below n, and the
        // product of two 32-bit values cannot overflow 64 bits.
        return static_cast<uint32_t>(((Next() >> 32) * static_cast<uint64_t>(n)) >> 32);
    }
    // Uniform in [lo, hi].
    int Range(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<uint32_t>(hi - lo + 1))); }
    // Takes one draw whatever p is, so changing a percentage does not change the number of draws
    // made here. Below(100) yields 0 to 99, so p = 0 is never true and p = 100 is always true.
    bool Percent(uint32_t p) { return Below(100) < p; }

    // The pool's length is deduced from the array and goes into the draw. Adding, removing or
    // moving an entry therefore changes what existing seeds produce, not just where the new entry
    // turns up.
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(static_cast<uint32_t>(N))];
    }

private:
    // k must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined for a
    // 64-bit word. The callers pass 7 and 45.
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// ---- Value pools ----------------------------------------------------------
const char* const kLastNames[] = {
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez",
    "Martinez", "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Thomas", "Taylor", "Moore",
    "Jackson", "Martin", "Lee", "Perez", "Thompson", "White", "Harris", "Sanchez", "Clark",
    "Ramirez", "Lewis", "Robinson", "Walker", "Young", "Allen", "King", "Wright", "Scott",
    "Torres", "Nguyen", "Hill", "Flores", "Green", "Adams", "Nelson", "Baker", "Hall", "Rivera",
    "Campbell", "Mitchell", "Carter", "Roberts", "Everyman", "Finn", "Woolfson", "Van Der Berg",
    "O'Connor", "Mueller", "Kowalski", "Yamamoto", "Okafor", "Haddad"};
const char* const kFirstNames[] = {
    "James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William",
    "Elizabeth", "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah",
    "Charles", "Karen", "Adam", "Angela", "Huckleberry", "Kathleen", "Mohammed", "Aisha", "Wei",
    "Priya", "Carlos", "Sofia", "Olga", "Kenji", "Chloe", "Liam", "Noah", "Emma", "Ava", "Mia"};
// The three empty entries out of twelve leave about a quarter of the names without a middle name;
// PersonName still writes the component separator in front of it.
const char* const kMiddle[] = {"A", "B", "J", "L", "M", "R", "T", "", "", "", "Lee", "Marie"};
const char* const kStreets[] = {
    "Main St", "Oak Ave", "Maple Dr", "Cedar Ln", "Elm St", "Hospital Lane", "Spring Street",
    "Milky Way", "Velvet Treasure Terrace", "University Ave", "Park Blvd", "Lakeview Rd",
    "Washington St", "Sunset Blvd", "Highland Ave", "Mill Creek Rd"};
struct City {
    const char* name;
    const char* state;
    const char* zip;
};
const City kCities[] = {
    {"Ann Arbor", "MI", "48104"},   {"Grinnell", "IA", "50112"},    {"Madison", "WI", "53703"},
    {"Verona", "WI", "53593"},      {"Greensboro", "NC", "27401"},  {"Houston", "TX", "77002"},
    {"Fairfax", "VA", "22031"},     {"Flint", "MI", "48507"},       {"Jefferson City", "MO", "65101"},
    {"Troy", "OH", "45373"},        {"Sacramento", "CA", "95814"},  {"Baton Rouge", "LA", "70801"},
    {"Nashville", "TN", "37201"},   {"Minneapolis", "MN", "55401"}, {"Austin", "TX", "78701"}};
// Coded() joins the three as code^text^system and escapes nothing, so a delimiter inside code or
// text would split the component. Write such a character as an escape sequence.
struct Code {
    const char* code;
    const char* text;
    const char* system;
};
const Code kRaces[] = {{"2106-3", "White", "CDCREC"},
                       {"2054-5", "Black or African American", "CDCREC"},
                       {"2028-9", "Asian", "CDCREC"},
                       {"1002-5", "American Indian or Alaska Native", "CDCREC"},
                       {"2131-1", "Other Race", "CDCREC"}};
const Code kEthnic[] = {{"H", "Hispanic or Latino", "HL70189"}, {"N", "Not Hispanic or Latino", "HL70189"},
                        {"U", "Unknown", "HL70189"}};
const Code kMarital[] = {{"M", "Married", "HL70002"}, {"S", "Single", "HL70002"},
                         {"D", "Divorced", "HL70002"}, {"W", "Widowed", "HL70002"}};
const Code kRelations[] = {{"SPO", "Spouse", "HL70063"}, {"MTH", "Mother", "HL70063"},
                           {"FTH", "Father", "HL70063"}, {"CHD", "Child", "HL70063"},
                           {"SIB", "Sibling", "HL70063"}, {"FND", "Friend", "HL70063"},
                           {"EMC", "Emergency Contact", "HL70131"}};
// Dg1 looks at system to fill DG1-2: SCT is written as it is, anything else as I10. An entry from
// a third coding system needs a change there too.
const Code kDiagnoses[] = {
    {"I10", "Essential (primary) hypertension", "I10"},
    {"E11.9", "Type 2 diabetes mellitus without complications", "I10"},
    {"J18.9", "Pneumonia, unspecified organism", "I10"},
    {"I63.9", "Cerebral infarction, unspecified", "I10"},
    {"N39.0", "Urinary tract infection, site not specified", "I10"},
    {"R07.9", "Chest pain, unspecified", "I10"},
    {"J44.1", "Chronic obstructive pulmonary disease with (acute) exacerbation", "I10"},
    {"29857009", "Chest pain", "SCT"},
    {"422504002", "Ischemic stroke (disorder)", "SCT"},
    {"68235000", "Nasal congestion", "SCT"},
    {"K35.80", "Unspecified acute appendicitis", "I10"},
    {"S72.001A", "Fracture of unspecified part of neck of right femur, initial encounter", "I10"}};
struct Test {
    const char* code;
    const char* name;
    const char* units;
    const char* range;
    int lo, hi, decimals;  // value range in units of 10^-decimals
};
// Positions matter: Adt draws its vital signs from indexes 13 to 18, heart rate to body height.
// Add new tests after those, or move the index in Adt with them. An empty range gives an empty
// OBX-7.
const Test kTests[] = {
    {"2345-7", "Glucose [Mass/volume] in Serum or Plasma", "mg/dL", "70-99", 600, 2400, 1},
    {"2160-0", "Creatinine [Mass/volume] in Serum or Plasma", "mg/dL", "0.6-1.3", 40, 250, 2},
    {"3094-0", "Urea nitrogen [Mass/volume] in Serum or Plasma", "mg/dL", "7-20", 40, 600, 0},
    {"2951-2", "Sodium [Moles/volume] in Serum or Plasma", "mmol/L", "135-145", 125, 150, 0},
    {"2823-3", "Potassium [Moles/volume] in Serum or Plasma", "mmol/L", "3.5-5.1", 30, 62, 1},
    {"2075-0", "Chloride [Moles/volume] in Serum or Plasma", "mmol/L", "98-107", 90, 115, 0},
    {"2028-9", "Carbon dioxide, total [Moles/volume] in Serum or Plasma", "mmol/L", "22-29", 18, 32, 0},
    {"17861-6", "Calcium [Mass/volume] in Serum or Plasma", "mg/dL", "8.6-10.3", 80, 110, 1},
    {"6690-2", "Leukocytes [#/volume] in Blood by Automated count", "10*3/uL", "4.5-11.0", 30, 180, 1},
    {"789-8", "Erythrocytes [#/volume] in Blood by Automated count", "10*6/uL", "4.2-5.9", 35, 65, 1},
    {"718-7", "Hemoglobin [Mass/volume] in Blood", "g/dL", "13.5-17.5", 90, 180, 1},
    {"4544-3", "Hematocrit [Volume Fraction] of Blood by Automated count", "%", "41-53", 300, 550, 1},
    {"777-3", "Platelets [#/volume] in Blood by Automated count", "10*3/uL", "150-400", 90, 500, 0},
    {"8867-4", "Heart rate", "/min", "60-100", 45, 140, 0},
    {"8480-6", "Systolic blood pressure", "mm[Hg]", "90-120", 85, 190, 0},
    {"8462-4", "Diastolic blood pressure", "mm[Hg]", "60-80", 50, 110, 0},
    {"8310-5", "Body temperature", "Cel", "36.1-37.2", 355, 400, 1},
    {"29463-7", "Body weight", "kg", "", 300, 1500, 1},
    {"8302-2", "Body height", "cm", "", 1400, 2000, 1},
    {"1742-6", "Alanine aminotransferase [Enzymatic activity/volume] in Serum or Plasma", "U/L", "7-56", 5, 200, 0},
    {"1920-8", "Aspartate aminotransferase [Enzymatic activity/volume] in Serum or Plasma", "U/L", "10-40", 5, 200, 0},
    {"2093-3", "Cholesterol [Mass/volume] in Serum or Plasma", "mg/dL", "<200", 120, 320, 0},
    {"4548-4", "Hemoglobin A1c/Hemoglobin.total in Blood", "%", "4.0-5.6", 40, 130, 1}};
const Code kCodedResults[] = {{"260385009", "Negative", "SCT"},
                              {"10828004", "Positive", "SCT"},
                              {"27268008", "Salmonella species", "SCT"},
                              {"112283007", "Escherichia coli", "SCT"},
                              {"419984006", "Inconclusive", "SCT"}};
// Oru decides whether an order is imaging by the first two letters of text, XR or CT. Those orders
// are sure to open with a free-text report, so a new imaging order needs one of these prefixes.
const Code kOrders[] = {{"24323-8", "Comprehensive metabolic 2000 panel - Serum or Plasma", "LN"},
                        {"58410-2", "CBC panel - Blood by Automated count", "LN"},
                        {"57698-3", "Lipid panel with direct LDL - Serum or Plasma", "LN"},
                        {"625-4", "Bacteria identified in Stool by Culture", "LN"},
                        {"36643-5", "XR Chest 2 Views", "LN"},
                        {"24627-2", "CT Chest", "LN"},
                        {"85354-9", "Blood pressure panel with all children optional", "LN"}};
const Code kCharges[] = {{"71045", "Xray exam chest 1 view", "C4"},
                         {"99213", "Office or other outpatient visit, established patient", "C4"},
                         {"80053", "Comprehensive metabolic panel", "C4"},
                         {"85025", "Complete CBC w/auto diff WBC", "C4"},
                         {"93000", "Electrocardiogram complete", "C4"},
                         {"36415", "Routine venipuncture", "C4"},
                         {"J1100", "Injection, dexamethasone sodium phosphate, 1 mg", "HCPCS"}};
// A doubled backslash in the source is one escape character, so the T between them reaches the
// corpus as the HL7 escape for an ampersand. A bare & would start a subcomponent.
const char* const kInsurers[] = {"Blue Cross Blue Shield of Texas", "Aetna Health Inc.",
                                 "UnitedHealthcare", "Medicare Part A\\T\\B", "Cigna HealthCare",
                                 "Humana", "Kaiser Foundation Health Plan", "Medicaid"};
const char* const kEmployers[] = {"EHS GENERIC EMPLOYER", "Acme Manufacturing", "State of Wisconsin",
                                  "Smith \\T\\ Sons Hardware", "University Hospital", "Self Employed"};
// These are already joined with ^, so Ft1 hands an entry to F as it stands.
const char* const kDepartments[] = {"RAD-1^Radiology Dept^L", "LAB^Laboratory^L", "ER^Emergency^L",
                                    "CARD^Cardiology^L", "PHARM^Pharmacy^L"};
const char* const kNoteSentences[] = {
    "Patient tolerated the procedure well.",
    "Specimen received hemolyzed; results may be affected.",
    "Enteric culture includes testing for Salmonella, Shigella, Campylobacter, Yersinia, E.coli O157:H7 \\T\\ other STECs.",
    "Results called to Dr. Smith at 14:32 and read back.",
    "Fasting status: not fasting.",
    "Reference ranges are age and sex specific.",
    "Repeat testing recommended in 3 months.",
    "Allergy to peanuts observed.",
    "Submission of serum for confirmatory testing.",
    "No antibodies detected.",
    "\\H\\CRITICAL VALUE\\N\\ verified by repeat analysis.",
    "Sample diluted 1:10 \\T\\ re-run; value corrected for dilution.",
    "Please see attached report for interpretation.",
    "Patient instructed to follow up with primary care provider within 7 days.",
    "Interpretation: values consistent with chronic kidney disease stage 3a (eGFR 45-59).",
    "Test performed at State Hygienic Laboratory, UI Research Park - Coralville."};
const char* const kReportSentences[] = {
    "EXAMINATION: XR CHEST 2 VIEWS.",
    "CLINICAL HISTORY: Cough and fever for three days.",
    "COMPARISON: Prior study dated 2023-11-02.",
    "FINDINGS: The cardiomediastinal silhouette is within normal limits.",
    "There is patchy airspace opacity in the right lower lobe, concerning for pneumonia.",
    "No pleural effusion or pneumothorax is identified.",
    "The osseous structures are intact without acute fracture.",
    "IMPRESSION: Right lower lobe pneumonia. Recommend follow-up radiographs in 6-8 weeks to document resolution.",
    "Electronically signed by: Harold Hippocrates, MD on 03/14/2024 12:59.",
    "TECHNIQUE: Axial images were obtained from the thoracic inlet through the adrenal glands without contrast.",
    "Heart size is normal. No pericardial effusion.",
    "Mild degenerative changes of the thoracic spine."};

// Message picks one per message and it stays in force until the next pick. The version decides
// whether Msh adds MSH-21, keepTrailing is read by Generator::Finish and notePercent by Oru.
struct Sender {
    const char* app;
    const char* facility;
    const char* version;
    const char* charset;  // MSH-18, or "" for none
    bool keepTrailing;    // writes the empty trailing fields of a segment
    int notePercent;      // how often an OBX carries NTE comments
};
// Each entry is equally likely. The charset fills MSH-18 and nothing else: the value pools are
// plain ASCII, so the bytes of the other segments do not depend on it.
const Sender kSenders[] = {
    {"EPIC^1.2.840.114350.1.13^ISO", "GHH LAB^2.16.840.1.113883.19.4.6^ISO", "2.5.1", "", false, 25},
    {"IA PHIMS Stage^2.16.840.1.114222.4.3.3.5.1.2^ISO", "IA Public Health Lab^2.16.840.1.114222.4.1.10411^ISO",
     "2.5.1", "UNICODE UTF-8", false, 40},
    {"ADTApp", "GHHSFacility^2.16.840.1.122848.1.30^ISO", "2.3", "", true, 10},
    {"CERNER", "MERCY^2.16.840.1.113883.3.72^ISO", "2.4", "8859/1", false, 20},
    {"MEDITECH", "STJOHNS", "2.3.1", "ASCII", true, 15},
    {"LABSYS^LIS", "REGIONAL REF LAB^05D0642827^CLIA", "2.5.1", "", false, 60}};

// The eleven segment kinds the reader renders; counted in the statistics.
bool IsRendered(std::string_view id) {
    // Segments such as PV1, OBR or EVN are written too, but they add to the segment and escape
    // counts alone; the field and long-field counts cover just the kinds listed here.
    static const char* const kKinds[] = {"FHS", "MSH", "PID", "DG1", "NK1", "IN1",
                                         "NTE", "OBX", "ORC", "FT1", "GT1"};
    for (const char* kind : kKinds) {
        if (id == kind) return true;
    }
    return false;
}

// ---- Line builder -----------------------------------------------------------
// Builds one segment: the ID, then fields each preceded by '|'. Empty
// trailing fields are dropped unless the sender keeps them.
class Line {
public:
    // One Line serves segment after segment: the old text is replaced and the counters start
    // again. keep_ begins at the length of the ID, so a segment whose fields are all empty is cut
    // back to the bare ID.
    void Start(const char* id) {
        text_.assign(id);
        keep_ = text_.size();
        rendered_ = IsRendered(id);
        // BHS counts as a header although it is not rendered: it too carries one unpaired escape
        // character in its encoding characters, which Finish has to discount.
        header_ = std::strcmp(id, "MSH") == 0 || std::strcmp(id, "FHS") == 0 || std::strcmp(id, "BHS") == 0;
        fields_ = 0;
        longFields_ = 0;
    }
    // Appends a field.
    Line& F(std::string_view value) {
        // The value is copied at once, so it may view a temporary string that dies with the
        // statement. Nothing is escaped on the way. Close comes after the append because it
        // records the new end of the text as the part to keep.
        text_ += '|';
        text_.append(value);
        Close(value.size());
        return *this;
    }
    // Appends n empty fields.
    Line& E(int n = 1) {
        // Adds separators and leaves keep_ behind, so these fields go at the end of a segment but
        // stay once a filled field follows. Start("OBX"), F("1") and E(2) give OBX|1|| with keep_
        // at 5, and a sender that trims writes OBX|1.
        text_.append(static_cast<size_t>(n), '|');
        return *this;
    }
    // Opens a field to be written piecewise through Buf(); End() closes it.
    std::string& Begin() {
        // The caller gets the whole line, not just the new field, so it may only append. begin_
        // marks the first byte after the separator, from which End() measures the length; no other
        // field may be opened in between.
        text_ += '|';
        begin_ = text_.size();
        return text_;
    }
    void End() { Close(text_.size() - begin_); }

    void Finish(std::string& out, std::string_view eol, bool keepTrailing, CorpusStats& stats) {
        // The cut comes before the escape count and the copy, so the statistics describe what is
        // written. It can only shorten the text, since keep_ never lies beyond its end.
        if (!keepTrailing) text_.resize(keep_);
        out.append(text_);
        out.append(eol);
        ++stats.segments;
        // Escape sequences come in pairs of escape characters; the header
        // segments carry one more in their encoding characters.
        uint64_t escapes = 0;
        for (const char c : text_) escapes += c == '\\';
        if (header_ && escapes != 0) --escapes;
        stats.escapes += escapes / 2;
        if (rendered_) {
            ++stats.renderedSegments;
            stats.fields += fields_;
            stats.longFields += longFields_;
        }
    }

private:
    // An empty field is not counted and does not move keep_. The test for a long field is strict:
    // 250 bytes is still short, 251 is long.
    void Close(size_t length) {
        if (length == 0) return;
        keep_ = text_.size();
        ++fields_;
        if (length > 250) ++longFields_;
    }

    std::string text_;
    // The length of text_ up to the end of its last non-empty field.
    size_t keep_ = 0;
    size_t begin_ = 0;
    bool rendered_ = false;
    bool header_ = false;
    uint64_t fields_ = 0;
    uint64_t longFields_ = 0;
};

// ---- The generator ----------------------------------------------------------
class Generator {
public:
    // options, out and stats are held by reference and must outlive the generator. rng_ is seeded
    // in the initialiser list, so the body can already draw: the clock takes the first number of
    // every seed.
    Generator(const CorpusOptions& options, std::string& out, CorpusStats& stats)
        : options_(options), rng_(options.seed), out_(out), stats_(stats) {
        // 2024-01-01 00:00:00 plus a seed-dependent offset, in seconds.
        clock_ = rng_.Below(86400 * 30);
    }

    // Writes whole messages until out_ has reached targetBytes, so the result runs past the target
    // by the rest of the last message and any trailers, and a target of 0 gives no message. With
    // fileHeader the order is FHS, then BHS, messages and BTS for each batch, then FTS with the
    // number of batches.
    void Document() {
        if (options_.fileHeader) {
            PickEol();
            line_.Start("FHS");
            line_.F("^~\\&").F("BATCHER").F("GHH").F("RECEIVER").F("STATE DOH").F(Timestamp(true));
            line_.E().F("FILE" + std::to_string(options_.seed)).F("Nightly extract");
            Finish();
        }
        uint64_t inBatch = 0;
        uint64_t batchSize = 0;
        uint64_t batches = 0;
        while (out_.size() < options_.targetBytes) {
            if (options_.fileHeader && inBatch == 0) {
                batchSize = static_cast<uint64_t>(rng_.Range(50, 400));
                ++batches;
                PickEol();
                line_.Start("BHS");
                line_.F("^~\\&").F("BATCHER").F("GHH").F("RECEIVER").F("STATE DOH").F(Timestamp(true));
                line_.E(4).F("B" + std::to_string(batches));
                Finish();
            }
            Message();
            // Without fileHeader the increment is skipped and inBatch stays 0. With it, a batch
            // size drawn as 50 closes the batch right after its fiftieth message, and the next
            // pass opens a new BHS if the target is not yet reached.
            if (options_.fileHeader && ++inBatch == batchSize) {
                CloseBatch(inBatch);
                inBatch = 0;
            }
        }
        if (options_.fileHeader) {
            // The byte target can end the loop in the middle of a batch; BTS then states the
            // messages really written, not the size drawn. If the last message just filled its
            // batch, inBatch is 0 and no second BTS follows.
            if (inBatch != 0) CloseBatch(inBatch);
            line_.Start("FTS");
            line_.F(std::to_string(batches));
            Finish();
        }
    }

    void Message(const char* kind = nullptr) {
        ++stats_.messages;
        ++messageNumber_;
        // At least one second passes from message to message. The clock moves before the first
        // segment is written, so all timestamps of one message show the same moment.
        clock_ += static_cast<uint64_t>(rng_.Range(1, 90));
        sender_ = &rng_.Pick(kSenders);
        PickEol();
        int which = 0;
        if (kind != nullptr) {
            // A given kind skips the roll below, so a seed gives other contents here than for a
            // message whose kind was drawn. A name other than ADT, ORU or DFT ends up as ORM.
            which = std::strcmp(kind, "ADT") == 0 ? 0 : std::strcmp(kind, "ORU") == 0 ? 1
                    : std::strcmp(kind, "DFT") == 0 ? 2 : 3;
        } else {
            const uint32_t roll = rng_.Below(100);
            // Cumulative limits for 35 % ADT, 35 % ORU, 15 % DFT and 15 % ORM: a roll of 69 is
            // still ORU, 70 is DFT and 85 is ORM.
            which = roll < 35 ? 0 : roll < 70 ? 1 : roll < 85 ? 2 : 3;
        }
        switch (which) {
            case 0: Adt(); break;
            case 1: Oru(); break;
            case 2: Dft(); break;
            default: Orm(); break;
        }
        // Some feeds leave a blank line between messages.
        if (rng_.Percent(8)) out_.append(eol_);
    }

private:
    // ---- Messages ----------------------------------------------------------
    void Adt() {
        ++stats_.adt;
        // Drawn once and kept, because the trigger event in MSH-9 and the one in EVN-1 must agree.
        const bool a08 = rng_.Percent(40);
        Msh(a08 ? "ADT^A08^ADT_A01" : "ADT^A01^ADT_A01");
        Evn(a08 ? "A08" : "A01");
        Pid();
        if (rng_.Percent(40)) Pd1();
        // The number is drawn before the loop and set IDs start at 1; a draw of 0 leaves the
        // segment out. The other repeated segments follow the same pattern.
        const int kin = rng_.Range(0, 3);
        for (int i = 1; i <= kin; ++i) Nk1(i);
        Pv1();
        if (rng_.Percent(30)) Pv2();
        if (rng_.Percent(35)) {
            const int vitals = rng_.Range(1, 4);
            for (int i = 1; i <= vitals; ++i) ObxNumeric(i, kTests[13 + rng_.Below(6)]);
        }
        const int allergies = rng_.Range(0, 2);
        for (int i = 1; i <= allergies; ++i) Al1(i);
        const int diagnoses = rng_.Range(0, 4);
        for (int i = 1; i <= diagnoses; ++i) Dg1(i);
        if (rng_.Percent(30)) Gt1();
        const int plans = rng_.Range(0, 2);
        for (int i = 1; i <= plans; ++i) {
            In1(i);
            // IN2 continues the IN1 just written, so it has to stay next to it inside the loop.
            if (rng_.Percent(50)) In2();
        }
    }

    void Oru() {
        ++stats_.oru;
        Msh("ORU^R01^ORU_R01");
        Pid();
        if (rng_.Percent(20)) Nte(1, "L", false);
        Pv1();
        Orc("RE");
        const Code& order = rng_.Pick(kOrders);
        Obr(order);
        if (rng_.Percent(30)) Nte(1, "L", rng_.Percent(40));
        const int results = rng_.Range(10, 30);
        const bool imaging = std::strncmp(order.text, "XR", 2) == 0 || std::strncmp(order.text, "CT", 2) == 0;
        for (int i = 1; i <= results; ++i) {
            // Each test draws only if those before it failed, so the percentages apply to what is
            // left: 2 % documents, 12 % of the other 98 % coded values, 4 % of the remaining 86 %
            // reports, and about 83 % numeric. The imaging case takes no draw.
            if (imaging && i == 1) {
                ObxReport(i);
            } else if (rng_.Percent(2)) {
                ObxDocument(i);
            } else if (rng_.Percent(12)) {
                ObxCoded(i);
            } else if (rng_.Percent(4)) {
                ObxReport(i);
            } else {
                ObxNumeric(i, rng_.Pick(kTests));
            }
            // Notes come straight after the result they comment on, and their set IDs start again
            // at 1 for each result.
            if (rng_.Percent(static_cast<uint32_t>(sender_->notePercent))) {
                const int notes = rng_.Range(1, 3);
                for (int n = 1; n <= notes; ++n) Nte(n, "L", rng_.Percent(30));
            }
        }
        if (rng_.Percent(40)) Spm();
    }

    void Dft() {
        ++stats_.dft;
        Msh("DFT^P03^DFT_P03");
        Evn("P03");
        Pid();
        Pv1();
        const int charges = rng_.Range(1, 6);
        for (int i = 1; i <= charges; ++i) Ft1(i);
        const int diagnoses = rng_.Range(0, 3);
        for (int i = 1; i <= diagnoses; ++i) Dg1(i);
        if (rng_.Percent(50)) Gt1();
        const int plans = rng_.Range(0, 2);
        for (int i = 1; i <= plans; ++i) In1(i);
    }

    void Orm() {
        ++stats_.orm;
        Msh("ORM^O01^ORM_O01");
        Pid();
        if (rng_.Percent(25)) Nte(1, "P", false);
        Pv1();
        if (rng_.Percent(30)) In1(1);
        if (rng_.Percent(20)) Gt1();
        Orc("NW");
        Obr(rng_.Pick(kOrders));
        const int notes = rng_.Range(0, 2);
        for (int i = 1; i <= notes; ++i) Nte(i, "P", rng_.Percent(25));
        const int diagnoses = rng_.Range(0, 2);
        for (int i = 1; i <= diagnoses; ++i) Dg1(i);
        const int answers = rng_.Range(0, 3);
        for (int i = 1; i <= answers; ++i) ObxCoded(i);
    }

    // ---- Segments ------------------------------------------------------------
    void Msh(const char* type) {
        line_.Start("MSH");
        // F puts a | before its value, and the first one is itself MSH-1. This call therefore
        // fills MSH-2, and field numbers run one ahead of the count of fields written: app is
        // MSH-3, the message type MSH-9.
        line_.F("^~\\&").F(sender_->app).F(sender_->facility).F("RECEIVER^2.16.840.1.113883.3.8589^ISO");
        line_.F("STATE DOH^2.16.840.1.114222.4.1.3650^ISO").F(Timestamp(true)).E().F(type);
        line_.F("MSG" + Digits(messageNumber_, 8)).F(rng_.Percent(90) ? "P" : "T").F(sender_->version);
        // An empty charset opens MSH-18 without counting as a field. A sender that trims then ends
        // at MSH-17, unless version 2.5.1 adds the profile in MSH-21 below, which keeps the gap in
        // between.
        line_.E(2).F("AL").F("NE").F("USA").F(sender_->charset);
        if (std::strcmp(sender_->version, "2.5.1") == 0) {
            line_.E(2).F("PHLabReport-NoAck^ELR_Receiver^2.16.840.1.113883.9.11^ISO");
        }
        Finish();
    }

    void Evn(const char* event) {
        line_.Start("EVN");
        line_.F(event).F(Timestamp(false)).E(3).F(Provider()).F(Timestamp(false));
        Finish();
    }

    void Pid() {
        line_.Start("PID");
        line_.F("1").E();
        {
            // PID-3: identifier list, often with a second identifier.
            std::string& f = line_.Begin();
            // The modulus matches the width, and Digits pads on the left: 4711 becomes 00004711,
            // so every identifier has eight digits.
            f += Digits(rng_.Next() % 100000000, 8);
            f += "^^^GHH^MR^GHH&2.16.840.1.113883.19.4.6&ISO";
            if (rng_.Percent(60)) {
                f += "~";
                f += Digits(rng_.Next() % 1000000000, 9);
                f += "^^^USSSA^SS";
            }
            if (rng_.Percent(20)) {
                f += "~";
                f += Digits(rng_.Next() % 10000000, 7);
                f += "^^^MCD^MC";
            }
            line_.End();
        }
        line_.E();
        line_.F(PersonName(rng_.Percent(10)));
        {
            // PID-6, the mother's maiden name; the first name is drawn first.
            const char* first = rng_.Pick(kFirstNames);
            line_.F(std::string(rng_.Pick(kLastNames)) + "^" + first);
        }
        line_.F(Date(1930, 2020));
        line_.F(rng_.Percent(50) ? "F" : "M").E();
        const Code& race = rng_.Pick(kRaces);
        line_.F(Coded(race, rng_.Percent(30)));
        line_.F(Address(rng_.Percent(15)));
        line_.F(rng_.Percent(20) ? "GL" : "");
        line_.F(Phone("PRN", rng_.Percent(30)));
        // The test of a conditional is finished before its branch runs, so drawing in both keeps a
        // fixed order. The branch draws only when it is chosen, so the outcome of the test shifts
        // everything that follows for this seed.
        line_.F(rng_.Percent(50) ? Phone("WPN", false) : "");
        line_.F(rng_.Percent(70) ? "eng^English^ISO6392" : "spa^Spanish^ISO6392");
        line_.F(Coded(rng_.Pick(kMarital), false));
        line_.F(rng_.Percent(30) ? "CHR^Christian^HL70006" : "");
        line_.F("ACCT" + Digits(rng_.Next() % 10000000, 7) + "^^^GHH^AN");
        line_.F(rng_.Percent(50) ? Digits(rng_.Next() % 1000000000, 9) : "");
        line_.E(2);
        line_.F(Coded(rng_.Pick(kEthnic), false));
        // E(6) passes PID-23 to PID-28, so the time lands in PID-29 and the Y in PID-30, the time
        // and the indicator of death. About one patient in ten gets them.
        if (rng_.Percent(10)) line_.E(6).F(Timestamp(false)).F("Y");
        Finish();
    }

    void Pd1() {
        line_.Start("PD1");
        line_.E(3).F("GOOD HEALTH CLINIC^^SIISCLIENT818").F(Provider());
        line_.E(8).F("Methodist Church");
        Finish();
    }

    void Nk1(int set) {
        const Code& relation = rng_.Pick(kRelations);
        line_.Start("NK1");
        line_.F(std::to_string(set)).F(PersonName(false)).F(Coded(relation, false));
        line_.F(Address(false)).F(Phone("PRN", rng_.Percent(25)));
        line_.F(rng_.Percent(40) ? Phone("WPN", false) : "");
        line_.F(rng_.Percent(50) ? "C^Emergency Contact^HL70131" : "N^Next-of-Kin^HL70131");
        line_.F(rng_.Percent(30) ? Date(2015, 2024) : "");
        if (rng_.Percent(25)) {
            // E(5) passes NK1-9 to NK1-13; marital status, sex and date of birth then fill NK1-14
            // to NK1-16. The status is the bare code, not the coded triple that PID-16 gets.
            line_.E(5).F(rng_.Pick(kMarital).code).F(rng_.Percent(50) ? "F" : "M").F(Date(1940, 2005));
        }
        Finish();
    }

    void Pv1() {
        line_.Start("PV1");
        line_.F("1").F(rng_.Percent(60) ? "I" : "O");
        line_.F("4E^" + std::to_string(rng_.Range(100, 499)) + "^B^GHH^^N^^^4 East");
        line_.F(rng_.Percent(50) ? "E" : "R").E();
        line_.E().F(Provider()).F(rng_.Percent(50) ? Provider() : "").E();
        line_.F(rng_.Percent(50) ? "MED" : "SUR").E(5).F(rng_.Percent(10) ? "VIP^Very Important Person^L" : "");
        line_.F(Provider()).F(rng_.Percent(60) ? "IP" : "OP");
        line_.F("V" + Digits(rng_.Next() % 100000000, 8) + "^^^GHH^VN");
        // E(24) passes PV1-20 to PV1-43 so that the time lands in PV1-44, the admit time. A filled
        // field follows the gap, so senders that trim write all those separators too.
        line_.E(24).F(Timestamp(false));
        Finish();
    }

    void Pv2() {
        line_.Start("PV2");
        line_.E(2).F(Coded(rng_.Pick(kDiagnoses), false)).E(9).F("Health Checkup");
        Finish();
    }

    void Al1(int set) {
        static const char* const kAllergens[] = {"P^PENICILLIN^ICDO", "70618^Penicillin^RXNORM",
                                                 "256349002^Peanut^SCT", "LATEX^Latex^L",
                                                 "1191^Aspirin^RXNORM"};
        line_.Start("AL1");
        line_.F(std::to_string(set)).F(rng_.Percent(70) ? "DA" : "FA").F(rng_.Pick(kAllergens));
        line_.F(rng_.Percent(50) ? "MI" : "SV").F(rng_.Percent(50) ? "Hives" : "Anaphylaxis");
        Finish();
    }

    void Dg1(int set) {
        const Code& dx = rng_.Pick(kDiagnoses);
        line_.Start("DG1");
        line_.F(std::to_string(set)).F(std::strcmp(dx.system, "SCT") == 0 ? "SCT" : "I10");
        line_.F(Coded(dx, false)).F(dx.text).F(Timestamp(false)).F(rng_.Percent(60) ? "F" : "A");
        if (rng_.Percent(40)) line_.E(9).F(std::to_string(set)).F(Provider());
        Finish();
    }

    void Gt1() {
        line_.Start("GT1");
        line_.F("1").F(Digits(rng_.Next() % 1000000, 6) + "^^^GHH^GN").F(PersonName(false));
        line_.E().F(Address(false)).F(Phone("PRN", false)).F(rng_.Percent(30) ? Phone("WPN", false) : "");
        line_.F(Date(1940, 2000)).F(rng_.Percent(50) ? "F" : "M").F("P/F");
        line_.F(Coded(rng_.Pick(kRelations), false)).F(Digits(rng_.Next() % 1000000000, 9));
        // E(3) passes GT1-13 to GT1-15; the employer's name, address and phone go into GT1-16 to
        // GT1-18.
        line_.E(3).F(rng_.Pick(kEmployers)).F(Address(false)).F(Phone("WPN", false));
        if (rng_.Percent(30)) line_.E(37).F("N");
        Finish();
    }

    void In1(int set) {
        line_.Start("IN1");
        line_.F(std::to_string(set)).F("BAV^Blue Advantage HMO^L");
        line_.F("IC" + Digits(rng_.Next() % 100000, 5) + "^^^&2.16.840.1.113883.1.1&ISO^NIIP");
        line_.F(rng_.Pick(kInsurers)).F(Address(false)).F(PersonName(false)).F(Phone("WPN", false));
        line_.F("GRP" + Digits(rng_.Next() % 100000, 5)).F(rng_.Percent(50) ? "BCBS HMO" : "");
        line_.E().F(rng_.Percent(40) ? rng_.Pick(kEmployers) : "");
        // The two year ranges do not meet, so an expiry date in IN1-13 is later than the effective
        // date in IN1-12 without a comparison.
        line_.F(Date(2015, 2024)).F(rng_.Percent(50) ? Date(2025, 2030) : "").E();
        line_.F(rng_.Percent(50) ? "HMO^Health Maintenance Organization^HL70086" : "PPO^Preferred Provider^HL70086");
        line_.F(PersonName(false)).F(Coded(rng_.Pick(kRelations), false)).F(Date(1940, 2000));
        line_.F(Address(false));
        // E(16) passes IN1-20 to IN1-35, which puts the policy number in IN1-36 and the deductible
        // in IN1-37.
        if (rng_.Percent(40)) line_.E(16).F("PN" + Digits(rng_.Next() % 1000000, 6)).F("150&USD^DC");
        Finish();
    }

    void In2() {
        line_.Start("IN2");
        line_.F(Digits(rng_.Next() % 100000, 5) + "^^^&2.16.840.1.113883.1.4&ISO^EI");
        {
            // IN2-2, a social security number, drawn from its last group to its first.
            const uint64_t serial = rng_.Next() % 10000;
            const uint64_t group = rng_.Next() % 100;
            const uint64_t area = rng_.Next() % 1000;
            line_.F(Digits(area, 3) + "-" + Digits(group, 2) + "-" + Digits(serial, 4));
        }
        line_.E(3).F("Medicare-" + Digits(rng_.Next() % 100000, 5));
        Finish();
    }

    void Orc(const char* control) {
        line_.Start("ORC");
        line_.F(control).F(Digits(rng_.Next() % 1000000, 6) + "^GHH OE");
        line_.F(Digits(rng_.Next() % 1000000, 6) + "^GHH LAB^2.16.840.1.113883.19.4.6^ISO");
        line_.E().F(rng_.Percent(70) ? "CM" : "IP").E(3).F(Timestamp(false)).E(2).F(Provider());
        line_.E(2).F(Timestamp(false));
        if (rng_.Percent(50)) {
            // E(5) passes ORC-16 to ORC-20. The ordering facility's name, address and phone fill
            // ORC-21 to ORC-23, and the provider's address ORC-24.
            line_.E(5).F("GOOD HEALTH HOSPITAL^L^^^^CLIA&2.16.840.1.113883.4.7&ISO^XX^^^05D0000000");
            line_.F(Address(false)).F(Phone("WPN", false)).F(Address(false));
        }
        Finish();
    }

    // Takes the order from the caller because Oru also needs it, to tell whether the results are
    // imaging; Orm draws one on the spot.
    void Obr(const Code& order) {
        line_.Start("OBR");
        line_.F("1").F(Digits(rng_.Next() % 1000000, 6) + "^GHH OE");
        line_.F(Digits(rng_.Next() % 1000000, 6) + "^GHH LAB^2.16.840.1.113883.19.4.6^ISO");
        line_.F(Coded(order, false)).E().F(Timestamp(false)).F(Timestamp(false)).E(8).F(Provider());
        // E(5) leads to OBR-22, the time of the report, and E(2) to OBR-25, the result status.
        line_.E(5).F(Timestamp(false)).E(2).F("F");
        Finish();
    }

    void ObxNumeric(int set, const Test& test) {
        line_.Start("OBX");
        line_.F(std::to_string(set)).F("NM").F(std::string(test.code) + "^" + test.name + "^LN").E();
        // The value is a whole number of the test's smallest step, so no floating point enters and
        // the text is the same on every machine. Potassium draws 30 to 62 with one decimal: 47 is
        // written as 4.7.
        const int value = rng_.Range(test.lo, test.hi);
        line_.F(Decimal(value, test.decimals));
        line_.F(std::string(test.units) + "^" + test.units + "^UCUM").F(test.range);
        // The flag is drawn on its own, not worked out from the value and the range: about 80 % N,
        // 10 % H and 10 % L.
        line_.F(rng_.Percent(80) ? "N" : (rng_.Percent(50) ? "H" : "L")).E(2).F("F").E(2);
        line_.F(Timestamp(false));
        if (rng_.Percent(50)) line_.F("05D0642827^REGIONAL REF LAB^CLIA").F(Provider());
        Finish();
    }

    void ObxCoded(int set) {
        const Code& result = rng_.Pick(kCodedResults);
        const Code& order = rng_.Pick(kOrders);
        line_.Start("OBX");
        line_.F(std::to_string(set)).F("CWE").F(Coded(order, false)).F("1").F(Coded(result, true));
        line_.E(2).F(rng_.Percent(70) ? "N" : "A").E(2).F("F").E(2).F(Timestamp(false));
        Finish();
    }

    // A free-text report in one OBX-5: hundreds of bytes to a few KB, line
    // breaks as \.br\ escapes.
    void ObxReport(int set) {
        line_.Start("OBX");
        line_.F(std::to_string(set)).F(rng_.Percent(50) ? "TX" : "FT").F("18748-4^Diagnostic imaging study^LN").E();
        {
            std::string& f = line_.Begin();
            const int sentences = rng_.Range(4, 24);
            for (int i = 0; i < sentences; ++i) {
                // Separators go between sentences, so the first pass adds none and takes no draw
                // for one.
                if (i != 0) f += rng_.Percent(50) ? "\\.br\\" : " ";
                f += rng_.Pick(kReportSentences);
            }
            line_.End();
        }
        line_.E(5).F("F").E(2).F(Timestamp(false));
        Finish();
    }

    // An embedded document (ED): a base64 PDF of a few KB, which crosses
    // several input windows in one field.
    void ObxDocument(int set) {
        static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        line_.Start("OBX");
        line_.F(std::to_string(set)).F("ED").F("PDF^Report PDF^L").E();
        {
            std::string& f = line_.Begin();
            f += "GHH^AP^PDF^Base64^JVBERi0xLjQK";
            const int length = rng_.Range(1500, 12000);
            // One draw per character. Below(64) leaves out the terminating zero of the array; Pick
            // takes the array's length and would count that zero as a 65th character.
            for (int i = 0; i < length; ++i) f += kBase64[rng_.Below(64)];
            f += "==";
            line_.End();
        }
        line_.E(5).F("F");
        Finish();
    }

    void Nte(int set, const char* source, bool longComment) {
        line_.Start("NTE");
        line_.F(std::to_string(set)).F(source);
        {
            std::string& f = line_.Begin();
            // Only the chosen branch draws, so a note takes one number here whichever length it
            // gets.
            const int sentences = longComment ? rng_.Range(5, 16) : rng_.Range(1, 2);
            for (int i = 0; i < sentences; ++i) {
                if (i != 0) {
                    f += rng_.Percent(20) ? "\\X0D\\\\X0A\\" : " ";
                }
                f += rng_.Pick(kNoteSentences);
            }
            // Multi-line comments sent as repetitions of the comment field.
            if (rng_.Percent(10)) {
                // The ~ starts a repetition inside the same NTE-3, so End() sees one field whose
                // length covers both comments.
                f += "~";
                f += rng_.Pick(kNoteSentences);
            }
            line_.End();
        }
        if (rng_.Percent(50)) line_.F("RE^Remark^HL70364");
        Finish();
    }

    void Ft1(int set) {
        const Code& charge = rng_.Pick(kCharges);
        const Code& dx = rng_.Pick(kDiagnoses);
        const int quantity = rng_.Range(1, 4);
        const int amount = rng_.Range(1500, 250000);  // cents
        line_.Start("FT1");
        line_.F(std::to_string(set)).F(Digits(rng_.Next() % 100000, 5)).E().F(Date(2024, 2024));
        line_.F(Date(2024, 2024)).F("CG").F(Coded(charge, false)).E(2).F(std::to_string(quantity));
        // Both amounts come from whole cents, so the total is exactly the unit price times the
        // quantity: 12345 cents twice gives 246.90 and 123.45. The largest product, 4 x 250000, is
        // far inside an int.
        line_.F(Decimal(amount * quantity, 2) + "&USD").F(Decimal(amount, 2) + "&USD");
        line_.F(rng_.Pick(kDepartments)).E(4).F(rng_.Percent(50) ? "SE" : "");
        // Only one operand of the + draws, so it does not matter which is evaluated first. Inside
        // the parentheses the test comes before the second pick.
        line_.F(Coded(dx, false) + (rng_.Percent(30) ? "~" + Coded(rng_.Pick(kDiagnoses), false) : ""));
        line_.F(Provider()).F(Provider()).E(2).F(Coded(charge, false));
        if (rng_.Percent(30)) line_.F("26").E(2).F("0182-1061-05^ASPIRIN EC^NDC");
        Finish();
    }

    void Spm() {
        line_.Start("SPM");
        line_.F("1").F(Digits(rng_.Next() % 10000000, 7) + "&GHH LAB&2.16.840.1.113883.19.4.6&ISO");
        line_.E().F("119297000^Blood specimen^SCT").E(13).F(Timestamp(false)).F(Timestamp(false));
        Finish();
    }

    void CloseBatch(uint64_t count) {
        // No new line end is picked for the trailer: with mixed line ends, BTS ends as the message
        // before it did.
        line_.Start("BTS");
        line_.F(std::to_string(count));
        Finish();
    }

    // ---- Field values ----------------------------------------------------------
    std::string PersonName(bool alias) {
        std::string name;
        // A prefixed surname as an FN subcomponent now and then.
        if (rng_.Percent(5)) {
            // Gives a first component of five subcomponents once the surname is added, as in
            // Van&Van&&&Smith.
            name += "Van&Van&&&";
        }
        name += rng_.Pick(kLastNames);
        name += '^';
        name += rng_.Pick(kFirstNames);
        name += '^';
        name += rng_.Pick(kMiddle);
        if (rng_.Percent(15)) name += "^Jr";
        if (rng_.Percent(40)) name += "^^^L";
        // The alias is a second repetition of the name, drawn afresh, with the type code A in its
        // seventh component. Pid is the caller that asks for it.
        if (alias) {
            name += '~';
            name += rng_.Pick(kLastNames);
            name += '^';
            name += rng_.Pick(kFirstNames);
            name += "^^^^^A";
        }
        return name;
    }

    std::string Address(bool second) {
        const City& city = rng_.Pick(kCities);
        std::string address = std::to_string(rng_.Range(1, 9999));
        address += ' ';
        address += rng_.Pick(kStreets);
        address += '^';
        if (rng_.Percent(20)) address += "Apt " + std::to_string(rng_.Range(1, 40));
        address += '^';
        address += city.name;
        address += '^';
        address += city.state;
        address += '^';
        address += city.zip;
        address += "^USA^";
        address += rng_.Percent(80) ? "H" : "M";
        // The second address reuses the city, state and postal code of the first, so the two
        // repetitions agree; only the box number is drawn.
        if (second) {
            address += "~PO Box " + std::to_string(rng_.Range(1, 999)) + "^^" + city.name + "^" + city.state +
                       "^" + city.zip + "^USA^M";
        }
        return address;
    }

    std::string Phone(const char* use, bool more) {
        const int area = rng_.Range(201, 989);
        const int local = rng_.Range(2000000, 9999999);
        // local has seven digits, split into three and four. Digits keeps the zeros of the second
        // part: 2000042 is written as 200-0042 here and whole in the last component, which is why
        // area and local are drawn into variables first.
        std::string phone = "(" + std::to_string(area) + ")" + std::to_string(local / 10000) + "-" +
                            Digits(static_cast<uint64_t>(local % 10000), 4);
        phone += '^';
        phone += use;
        phone += "^PH^^1^" + std::to_string(area) + "^" + std::to_string(local);
        if (more) phone += "~^NET^Internet^patient" + std::to_string(rng_.Range(1, 99999)) + "@example.com";
        return phone;
    }

    std::string Provider() {
        // Ten digits need a range of 10^10, more than the 32 bits Below() takes, hence the
        // remainder of a full draw.
        std::string provider = Digits(rng_.Next() % 10000000000ull, 10);
        provider += '^';
        provider += rng_.Pick(kLastNames);
        provider += '^';
        provider += rng_.Pick(kFirstNames);
        provider += "^^^Dr^MD^^NPI&2.16.840.1.113883.4.6&ISO^L^^^NPI";
        return provider;
    }

    // Draws nothing itself, so callers may put one draw in its arguments. With the original text
    // the result is code^text^system^^^^2.5.1^^text: the version is the seventh component and the
    // text comes again as the ninth.
    static std::string Coded(const Code& code, bool withOriginalText) {
        std::string value = code.code;
        value += '^';
        value += code.text;
        value += '^';
        value += code.system;
        if (withOriginalText) {
            value += "^^^^2.5.1^^";
            value += code.text;
        }
        return value;
    }

    std::string Timestamp(bool seconds) {
        // clock_ counts seconds from 2024-01-01; a month is taken as 28 days
        // so every generated date is valid.
        const uint64_t t = clock_;
        // For 2600000 seconds, day is 30, which gives month 2 and day 3 of 2024; the remaining
        // 8000 seconds are 02:13:20, so the stamp is 20240203021320. The year moves on after 12 x
        // 28 = 336 days.
        const uint64_t day = t / 86400;
        const uint64_t month = (day / 28) % 12 + 1;
        const uint64_t year = 2024 + day / (28 * 12);
        std::string stamp = Digits(year, 4) + Digits(month, 2) + Digits(day % 28 + 1, 2) +
                            Digits(t / 3600 % 24, 2) + Digits(t / 60 % 60, 2);
        if (seconds) stamp += Digits(t % 60, 2);
        // The offset is drawn on each call, so two stamps of one segment can differ in it although
        // they show the same clock. It also means that every call moves the generator on by one
        // draw.
        if (rng_.Percent(30)) stamp += "-0500";
        return stamp;
    }

    // The day is drawn first, then the month, then the year.
    std::string Date(int fromYear, int toYear) {
        // Every month has a day 28, so no month length or leap year needs checking. Equal years,
        // as in Date(2024, 2024), still take a draw.
        const int day = rng_.Range(1, 28);
        const int month = rng_.Range(1, 12);
        const int year = rng_.Range(fromYear, toYear);
        return Digits(static_cast<uint64_t>(year), 4) + Digits(static_cast<uint64_t>(month), 2) +
               Digits(static_cast<uint64_t>(day), 2);
    }

    static std::string Digits(uint64_t value, int width) {
        std::string text(static_cast<size_t>(width), '0');
        // Fills from the right and leaves the zeros it does not reach. Digits that do not fit are
        // dropped from the left: 1234 with width 2 gives 34, and 0 gives all zeros.
        for (int i = width - 1; i >= 0 && value != 0; --i) {
            text[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        return text;
    }

    static std::string Decimal(int value, int decimals) {
        if (decimals == 0) return std::to_string(value);
        int scale = 1;
        for (int i = 0; i < decimals; ++i) scale *= 10;
        // Digits pads the fraction: 605 with two decimals has scale 100 and gives 6.05, where the
        // bare remainder would give 6.5. The value must not be negative, since the remainder is
        // cast to an unsigned type.
        return std::to_string(value / scale) + "." + Digits(static_cast<uint64_t>(value % scale), decimals);
    }

    void PickEol() {
        switch (options_.lineEnd) {
            case LineEnd::kCr: eol_ = "\r"; break;
            case LineEnd::kLf: eol_ = "\n"; break;
            case LineEnd::kCrLf: eol_ = "\r\n"; break;
            case LineEnd::kMixed: {
                // Per message, as when files from several senders are joined.
                static const char* const kEnds[] = {"\r", "\n", "\r\n"};
                // Only the mixed setting draws. The three fixed line ends leave the generator
                // alone, so with them a seed gives the same messages apart from their line ends,
                // while mixed shifts every later draw.
                eol_ = rng_.Pick(kEnds);
                break;
            }
        }
    }

    void Finish() {
        // sender_ is still null when FHS and the first BHS are written; they are then trimmed.
        // Later batch segments follow the sender of the last message.
        line_.Finish(out_, eol_, sender_ != nullptr && sender_->keepTrailing, stats_);
    }

    const CorpusOptions& options_;
    Rng rng_;
    std::string& out_;
    CorpusStats& stats_;
    Line line_;
    // Points into kSenders, so nothing is owned; null until the first message.
    const Sender* sender_ = nullptr;
    // A view, not a copy: it may only be set to text that lives as long as the generator, such as
    // the string literals in PickEol.
    std::string_view eol_ = "\r";
    uint64_t clock_ = 0;
    // Numbers the messages from 1 for MSH-10, where 42 appears as MSG00000042.
    uint64_t messageNumber_ = 0;
};

}  // namespace

// Names must match exactly, in lower case. On false *out is left as it was, so a default set by
// the caller survives.
bool ParseLineEnd(const std::string& name, LineEnd* out) {
    if (name == "cr") *out = LineEnd::kCr;
    else if (name == "lf") *out = LineEnd::kLf;
    else if (name == "crlf") *out = LineEnd::kCrLf;
    else if (name == "mixed") *out = LineEnd::kMixed;
    else return false;
    return true;
}

const char* LineEndName(LineEnd lineEnd) {
    switch (lineEnd) {
        case LineEnd::kCr: return "cr";
        case LineEnd::kLf: return "lf";
        case LineEnd::kCrLf: return "crlf";
        case LineEnd::kMixed: return "mixed";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// stats may be null; the counts then go to a local that is thrown away, so the generator needs no
// null checks.
std::string GenerateCorpus(const CorpusOptions& options, CorpusStats* stats) {
    CorpusStats local;
    CorpusStats& counts = stats != nullptr ? *stats : local;
    // Cleared first, so a record used for an earlier corpus does not add up with this one.
    counts = CorpusStats();
    std::string out;
    // The extra 64 KiB makes room for the overshoot past the target, so the string seldom has to
    // grow and copy itself near the end.
    out.reserve(static_cast<size_t>(options.targetBytes + (64u << 10)));
    Generator generator(options, out, counts);
    generator.Document();
    counts.bytes = out.size();
    return out;
}

// Calls Message directly instead of Document, so no file or batch header is written and the byte
// target plays no part. A null kind lets the seed choose, and the statistics are dropped.
std::string GenerateMessage(uint64_t seed, const char* kind) {
    CorpusOptions options;
    options.seed = seed;
    options.targetBytes = 0;
    CorpusStats stats;
    std::string out;
    Generator generator(options, out, stats);
    generator.Message(kind);
    return out;
}

}  // namespace hl7bench
