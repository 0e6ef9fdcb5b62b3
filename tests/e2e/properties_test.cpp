// Document properties and the keyed renderers (MSH, PID, NK1, NTE, DG1,
// IN1), through the loaded module: keys, numbering, replacement, order, the
// export to host memory and the free request.
#include <gtest/gtest.h>

#include <cstring>

#include "hostkit/source_stream.h"
#include "hostkit/host_allocator.h"
#include "support/expect_clean.h"
#include "support/reader_harness.h"

using hl7test::CharsetRecord;
using hl7test::CloseRecord;
using hl7test::ExpectClean;
using hl7test::FieldRecords;
using hl7test::OpenRecord;
using hl7test::Properties;
using hl7test::RunDocument;

namespace {

// Fills fields 9 to 12, the header fields recorded in these tests, plus some that are rendered
// only. Its first 9 bytes are the bare header up to the separator after the encoding characters,
// which one table entry cuts out with substr.
const std::string kMsh = "MSH|^~\\&|APP|FAC|||20260101||ADT^A01|C1|P|2.5\r";

// An MSH line whose field n (n >= 3) holds value, the others empty.
std::string MshWith(int n, const std::string& value) {
    // The prefix already ends in field 2, so field n needs n - 2 more separators: 7 for field 9. A
    // value of n below 2 would wrap to a huge count in the cast.
    return "MSH|^~\\&" + std::string(static_cast<size_t>(n - 2), '|') + value + "\r";
}

// A document with the complete property list it must export; an empty list also means that the
// export has to report READER_ERR_INVALID.
struct PropertyCase {
    const char* name;
    std::string document;
    Properties expected;  // in export (byte-wise key) order
};

// Keeps failure messages to the short name, since GoogleTest would otherwise print the raw bytes
// of the struct.
void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.name; }

class Keys : public ::testing::TestWithParam<PropertyCase> {};

// The lists are compared in order, so both the sorting and the absence of further keys are
// checked.
TEST_P(Keys, ExportExactly) {
    const auto r = RunDocument(GetParam().document);
    ExpectClean(r);
    // With nothing recorded the export does not return READER_OK, so the expected result follows
    // from the expected list.
    if (GetParam().expected.empty()) {
        EXPECT_EQ(r.propertiesResult, READER_ERR_INVALID);
    } else {
        EXPECT_EQ(r.propertiesResult, READER_OK);
    }
    EXPECT_EQ(r.properties, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, Keys,
    ::testing::Values(
        PropertyCase{"HeaderWithoutFhs", kMsh,
                     {{"MSH--Message Control ID", "C1"},
                      {"MSH--Message Type", "ADT A01"},
                      {"MSH--Processing ID", "P"},
                      {"MSH--Version ID", "2.5"}}},
        PropertyCase{"SecondMessageReplacesFirstWithoutFhs",
                     MshWith(9, "ADT^A01") + MshWith(9, "ORU^R01"), {{"MSH--Message Type", "ORU R01"}}},
        PropertyCase{"EmptyFieldKeepsEarlierValue", MshWith(9, "ADT^A01") + MshWith(10, "X"),
                     {{"MSH--Message Control ID", "X"}, {"MSH--Message Type", "ADT A01"}}},
        PropertyCase{"FhsNumbersMessages",
                     "FHS|^~\\&\r" + MshWith(9, "A") + "PID|||1\r" + MshWith(9, "B") + "PID|||2\r",
                     {{"msg1:MSH--Message Type", "A"},
                      {"msg1:PID--Patient Identifier List", "1"},
                      {"msg2:MSH--Message Type", "B"},
                      {"msg2:PID--Patient Identifier List", "2"}}},
        PropertyCase{"SegmentsBeforeFirstMshUseMsg0", "FHS|\rDG1|1|I9\rPID|||7\r",
                     {{"msg0:DG1--Diagnosis Coding Method", "I9"}, {"msg0:PID--Patient Identifier List", "7"}}},
        PropertyCase{"PidRepetitionAndByteOrder", kMsh.substr(0, 9) + "\rPID|||A||Smith^John\rPID|||B\rPID|||C\r",
                     {{"PID(1)--Patient Identifier List", "B"},
                      {"PID(2)--Patient Identifier List", "C"},
                      {"PID--Patient Identifier List", "A"},
                      {"PID--Patient Name", "Smith John"}}},
        PropertyCase{"CountersIndependentAndResetAtMsh",
                     MshWith(3, "X") + "PID|||p\rNK1|1|Ann\rNK1|2|Bob|SPO\rNTE|1\rMSH|^~\\&\rNK1|1|Cy\r",
                     {{"NK1(1)--Name", "Bob"},
                      {"NK1(1)--Relationship", "SPO"},
                      {"NK1--Name", "Cy"},
                      {"NTE--Set ID - NTE", "1"},
                      {"PID--Patient Identifier List", "p"}}},
        PropertyCase{"NteCountedWhateverItFollows", "MSH|^~\\&\rPID|\rNTE|||first\rOBX|1\rNTE|||second\r",
                     {{"NTE(1)--Comment", "second"}, {"NTE--Comment", "first"}}},
        PropertyCase{"MshAloneDoesNotResetCounters", "PID|||a\rMSH\rPID|||b\r",
                     {{"PID(1)--Patient Identifier List", "b"}, {"PID--Patient Identifier List", "a"}}},
        PropertyCase{"MshBarAloneResetsCounters", "PID|||a\rMSH|\rPID|||b\r",
                     {{"PID--Patient Identifier List", "b"}}},
        PropertyCase{"EmptyPidStillCounts", "PID|\rPID|||x\r", {{"PID(1)--Patient Identifier List", "x"}}},
        PropertyCase{"Nk1RecordsTwoToNineOnly", "NK1|1|N|R|A|P|B|C|S|E|J\r",
                     {{"NK1--Address", "A"},
                      {"NK1--Business Phone Number", "B"},
                      {"NK1--Contact Role", "C"},
                      {"NK1--End Date", "E"},
                      {"NK1--Name", "N"},
                      {"NK1--Phone Number", "P"},
                      {"NK1--Relationship", "R"},
                      {"NK1--Start Date", "S"}}},
        PropertyCase{"Dg1TwoSegmentsShareKeys",
                     "DG1|1|I9|c1|d1|20260101|A\rDG1|2|I10|c2|d2||\r",
                     {{"DG1--Diagnosis Coding Method", "I10"},
                      {"DG1--Diagnosis Date/Time", "20260101"},
                      {"DG1--Diagnosis Type", "A"}}},
        PropertyCase{"EmptyCleanedValueIsExported", "NTE|\\E\\\r", {{"NTE--Set ID - NTE", ""}}},
        PropertyCase{"ValueEndsAtNulByte", std::string("NTE|a\0b\r", 8), {{"NTE--Set ID - NTE", "a"}}},
        PropertyCase{"NoKeyedSegments", "OBX|1|NM\rORC|NW\r", {}},
        PropertyCase{"KeyedFieldsAllEmpty", "PID|||||\rMSH|^~\\&\r", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The separator read from MSH stays in force for the segments after it. In PID###ID1|x##Doe^J the
// | is plain text inside field 3, and the two # after it lead to field 5.
TEST(MshRenderer, CustomSeparatorSplitsFollowingSegments) {
    const auto r = RunDocument("MSH#^~\\&#APP######ADT^A01\rPID###ID1|x##Doe^J\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"MSH/Sending Application=APP", "MSH/Message Type=ADT A01",
                                             "PID/Patient Identifier List=ID1|x", "PID/Patient Name=Doe J"};
    EXPECT_EQ(r.Fields(), fields);
}

// The four bytes replace the defaults in order: $ for components, % for repetitions, # for escapes
// and * for subcomponents. A$B*C therefore reads A B C, #E# is removed as an escape, and the
// former delimiters ^ and ~ stay as text. The OBX line shows that the new set also applies to
// later segments.
TEST(MshRenderer, FourByteEncodingCharactersAreNotRendered) {
    const auto r = RunDocument("MSH|$%#*|A$B*C|x^y#E#z\rOBX|1|A$B~C%D\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"MSH/Sending Application=A B C", "MSH/Sending Facility=x^yz",
                                             "OBX/Set ID - OBX=1", "OBX/Value Type=A B~C%D"};
    EXPECT_EQ(r.Fields(), fields);
}

// With a fifth byte the field is treated as ordinary text and sets no delimiters, so in A^B$C the
// ^ still becomes a blank and the $ stays.
TEST(MshRenderer, FiveByteEncodingCharactersAreRenderedAndIgnored) {
    const auto r = RunDocument("MSH|$%#*#|A^B$C\r");
    ExpectClean(r);
    // Cleaned with the defaults still in force: nothing in "$%#*#" is a
    // default delimiter.
    const std::vector<std::string> fields = {"MSH/Encoding Characters=$%#*#", "MSH/Sending Application=A B$C"};
    EXPECT_EQ(r.Fields(), fields);
}

// A charset record is written when the value changes the current character set, after the field's
// records and before the segment closes. UNICODE UTF-8 after UNICODE adds none, nor does the
// second KLINGON after the first has already switched to CHARSET_UNKNOWN. An empty field 18
// produces neither an element nor a charset record.
TEST(MshRenderer, CharsetChangesAreRecorded) {
    const std::string doc = MshWith(18, "UNICODE") + MshWith(18, "UNICODE UTF-8") + MshWith(18, "ASCII") +
                            MshWith(18, "") + MshWith(18, "KLINGON") + MshWith(18, "KLINGON");
    const auto r = RunDocument(doc);
    ExpectClean(r);
    const std::string cs = "Character Set";
    const std::string expected =
        OpenRecord("MSH") + FieldRecords(cs, "UNICODE") + CharsetRecord(CHARSET_UNICODE) + CloseRecord("MSH") +
        OpenRecord("MSH") + FieldRecords(cs, "UNICODE UTF-8") + CloseRecord("MSH") +
        OpenRecord("MSH") + FieldRecords(cs, "ASCII") + CharsetRecord(CHARSET_ASCII) + CloseRecord("MSH") +
        OpenRecord("MSH") + CloseRecord("MSH") +
        OpenRecord("MSH") + FieldRecords(cs, "KLINGON") + CharsetRecord(CHARSET_UNKNOWN) + CloseRecord("MSH") +
        OpenRecord("MSH") + FieldRecords(cs, "KLINGON") + CloseRecord("MSH");
    EXPECT_EQ(hl7test::Joined(r), expected);
    EXPECT_EQ(r.charset, CHARSET_UNKNOWN);
}

// The comment has 249 bytes: below the 250-byte limit, so nothing is cut, and odd, so the parts
// cannot all be even. A text record spends 9 bytes on its kind and lengths, which leaves 55 of 64
// bytes for text, an odd number that even splitting has to avoid.
TEST(MshRenderer, UnicodeSplitsLongTextsOnEvenBytes) {
    // In 64-byte chunks a 300-byte NTE comment is split; in unicode mode every
    // part but the last holds an even number of bytes.
    const std::string text(249, 'a');
    hl7test::RunOptions options;
    options.chunkSize = 64;
    const auto r = RunDocument(MshWith(18, "UNICODE") + "NTE|||" + text + "\r", options);
    ExpectClean(r);
    std::vector<size_t> parts;
    std::string joined;
    for (const auto& rec : r.records) {
        // The length filter keeps short texts such as the character set name out of the measured
        // parts.
        if (rec.kind == TOKEN_TEXT && rec.bytes.size() > 20) parts.push_back(rec.bytes.size());
        // The comment consists of the letter a alone, so the first byte tells its parts from the
        // header's text. Joining them shows that no byte is lost or doubled at a split.
        if (rec.kind == TOKEN_TEXT && rec.bytes[0] == 'a') joined += rec.bytes;
    }
    EXPECT_EQ(joined, text);
    // Makes sure the text really was split; with a single part the loop below would check nothing.
    ASSERT_GT(parts.size(), 2u);
    // Writing i + 1 < size leaves out the last part, which may be odd, without subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i] % 2, 0u) << "part " << i;
}

TEST(MshRenderer, HeaderFieldsPastTwentyOneAreDropped) {
    const auto r = RunDocument(MshWith(21, "prof") + "|extra|more\r");
    ExpectClean(r);
    EXPECT_EQ(r.Fields(), std::vector<std::string>{"MSH/Message Profile Identifier=prof"});
}

TEST(MshRenderer, AbandonedHeaderStillAdvancesNumbering) {
    // "MSH" then the end of the input reaches the handler only through a
    // line with more bytes; "MSH" followed by a line end never does.
    const auto r = RunDocument("FHS|\rMSH\rMSH|^~\\&|||||||A\r");
    ExpectClean(r);
    // The key starts with msg1: and not msg2:, so the line holding just MSH did not advance the
    // index.
    EXPECT_EQ(r.properties, (Properties{{"msg1:MSH--Message Type", "A"}}));
}

// The 250-byte limit holds for the element and for the property alike. The 750 bytes left over
// must be skipped up to the separator, or RE would not arrive as field 4.
TEST(KeyedRenderers, NteCommentKeepsFirst250Bytes) {
    std::string comment;
    for (int i = 0; i < 1000; ++i) comment += static_cast<char>('A' + i % 23);
    const auto r = RunDocument("NTE|1|L|" + comment + "|RE\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"NTE/Set ID - NTE=1", "NTE/Source of Comment=L",
                                             "NTE/Comment=" + comment.substr(0, 250), "NTE/Comment Type=RE"};
    EXPECT_EQ(r.Fields(), fields);
    const Properties expected = {{"NTE--Comment", comment.substr(0, 250)},
                                 {"NTE--Comment Type", "RE"},
                                 {"NTE--Set ID - NTE", "1"},
                                 {"NTE--Source of Comment", "L"}};
    EXPECT_EQ(r.properties, expected);
}

// Fields 5 and 6 have no label, so they give neither an element nor a property.
TEST(KeyedRenderers, NteFieldsPastFourAreDropped) {
    const auto r = RunDocument("NTE|1|2|3|4|5|6\r");
    ExpectClean(r);
    EXPECT_EQ(r.Fields().size(), 4u);
    EXPECT_EQ(r.properties.size(), 4u);
}

// Rendering and recording have different limits: all 53 fields become elements, but only the first
// 11 become properties.
TEST(KeyedRenderers, In1FiftyThreeFieldsRecordsFirstEleven) {
    std::string line = "IN1";
    for (int n = 1; n <= 53; ++n) line += "|f" + std::to_string(n);
    const auto r = RunDocument(line + "\r");
    ExpectClean(r);
    const auto fields = r.Fields();
    ASSERT_EQ(fields.size(), 53u);
    // Field 12 is the first one past the recorded range; it is present here and absent from the
    // properties below.
    EXPECT_EQ(fields[11], "IN1/Plan Effective Date=f12");
    EXPECT_EQ(fields[52], "IN1/VIP Indicator=f53");
    ASSERT_EQ(r.properties.size(), 11u);
    // Properties come sorted by key and not by field number, so Group Name, field 9, is at the
    // front.
    EXPECT_EQ(r.properties.front(), (std::pair<std::string, std::string>{"IN1--Group Name", "f9"}));
    for (const auto& p : r.properties) EXPECT_NE(p.first, "IN1--Plan Effective Date");
}

// Elements p1 to p39 plus one from the OBX make 40; p40 to p45 are dropped without affecting the
// next line. The seven properties are fields 3, 5, 7, 8, 11, 13 and 14.
TEST(KeyedRenderers, Pid45FieldsRendersThirtyNine) {
    std::string line = "PID";
    for (int n = 1; n <= 45; ++n) line += "|p" + std::to_string(n);
    const auto r = RunDocument(line + "\rOBX|1\r");
    ExpectClean(r);
    const auto fields = r.Fields();
    ASSERT_EQ(fields.size(), 40u);
    EXPECT_EQ(fields[38], "PID/Tribal Citizenship=p39");
    EXPECT_EQ(fields[39], "OBX/Set ID - OBX=1");
    EXPECT_EQ(r.properties.size(), 7u);
}

// The property holds the same 250 bytes as the element. Field 4 is rendered but not recorded, so
// the list has one entry.
TEST(KeyedRenderers, Pid300ByteFieldThenNext) {
    const std::string id(300, '7');
    const auto r = RunDocument("PID|||" + id + "|alt\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"PID/Patient Identifier List=" + id.substr(0, 250),
                                             "PID/Alternate Patient ID=alt"};
    EXPECT_EQ(r.Fields(), fields);
    EXPECT_EQ(r.properties, (Properties{{"PID--Patient Identifier List", id.substr(0, 250)}}));
}

// Of 25 fields, 21 have labels, and the recorded ones are 2, 5 and 6: coding method, date and
// type.
TEST(KeyedRenderers, Dg1RendersTwentyOneAndRecordsThree) {
    std::string line = "DG1";
    for (int n = 1; n <= 25; ++n) line += "|d" + std::to_string(n);
    const auto r = RunDocument(line + "\r");
    ExpectClean(r);
    ASSERT_EQ(r.Fields().size(), 21u);
    EXPECT_EQ(r.Fields()[20], "DG1/Diagnosis Action Code=d21");
    EXPECT_EQ(r.properties.size(), 3u);
}

// The export and free request against a tracking host, step by step.
class PropertyExport : public ::testing::Test {
protected:
    // Creates a context on the tracking host and opens doc. The stream is kept in a member so that
    // it outlives this call. The tests ask for the properties directly afterwards, without
    // fetching a chunk first.
    void Open(const std::string& doc) {
        stream_ = std::make_unique<hostkit::SourceStream>(doc);
        int32_t created = 0;
        context_ = api_.create(nullptr, nullptr, &created, host_.Services(), nullptr);
        ASSERT_NE(context_, nullptr);
        ASSERT_EQ(api_.open(context_, nullptr, nullptr, stream_->Stream()), READER_OK);
    }
    // The context is destroyed before the blocks are counted, so whatever is still live was left
    // behind by the module or is an export the test did not give back.
    void TearDown() override {
        // Null after a test that has already destroyed the context itself.
        if (context_ != nullptr) api_.destroy(context_);
        EXPECT_EQ(host_.LiveBlocks(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u) << (host_.Errors().empty() ? "" : host_.Errors()[0]);
    }

    // The module is shared, but GoogleTest builds a new fixture for each test, so the host's block
    // and free counts start afresh.
    const hostkit::ReaderApi& api_ = hl7test::LoadedModule();
    hostkit::HostAllocator host_;
    std::unique_ptr<hostkit::SourceStream> stream_;
    ReaderContext* context_ = nullptr;
};

// Checks the size of every block the host receives, then the free request. The last argument of
// properties selects the action: 0 exports a list, 1 gives it back.
TEST_F(PropertyExport, ListLayoutInHostMemory) {
    Open("NTE|1||\rPID|||x\r");
    HostPropertiesRecord record{};
    ASSERT_EQ(api_.properties(context_, &record, 0), READER_OK);
    PropertyList* list = record.list;
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(host_.IsLive(list));
    EXPECT_EQ(host_.BlockSize(list), sizeof(PropertyList));
    // Has to hold before the loop reads two entries.
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(host_.BlockSize(list->entries), 2 * sizeof(PropertyEntry));
    const char* keys[] = {"NTE--Set ID - NTE", "PID--Patient Identifier List"};
    const char* values[] = {"1", "x"};
    for (int i = 0; i < 2; ++i) {
        const PropertyEntry& e = list->entries[i];
        EXPECT_EQ(e.entryFlag, 1u);
        EXPECT_EQ(e.valueFlag, 1u);
        EXPECT_STREQ(e.key, keys[i]);
        EXPECT_STREQ(e.value, values[i]);
        // Keys and values are separate blocks, each with one byte for the terminating NUL.
        EXPECT_EQ(host_.BlockSize(e.key), std::strlen(keys[i]) + 1);
        EXPECT_EQ(host_.BlockSize(e.value), std::strlen(values[i]) + 1);
    }
    const size_t live = host_.LiveBlocks();
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
    EXPECT_EQ(record.list, list);  // the list field keeps its old value
    // Six blocks come back: the list, the entry array, two keys and two values.
    EXPECT_EQ(host_.LiveBlocks(), live - 6);
    // A second free request of the same list gives nothing back.
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
    EXPECT_EQ(host_.LiveBlocks(), live - 6);
}

TEST_F(PropertyExport, EmptyValueIsAOneByteCopy) {
    Open("NTE|\\E\\\r");
    HostPropertiesRecord record{};
    ASSERT_EQ(api_.properties(context_, &record, 0), READER_OK);
    ASSERT_EQ(record.list->count, 1);
    EXPECT_EQ(host_.BlockSize(record.list->entries[0].value), 1u);
    EXPECT_EQ(record.list->entries[0].value[0], '\0');
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
}

// The error result does not mean that nothing was allocated: the host still receives a list with
// count 0 and no array. It has to be given back too, or the block count in TearDown would not
// reach zero.
TEST_F(PropertyExport, EmptyMapStoresAnEmptyList) {
    Open("OBX|1\r");
    HostPropertiesRecord record{};
    EXPECT_EQ(api_.properties(context_, &record, 0), READER_ERR_INVALID);
    ASSERT_NE(record.list, nullptr);
    EXPECT_EQ(record.list->count, 0);
    EXPECT_EQ(record.list->entries, nullptr);
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
}

// The second export is made while the first list is still live, so the two must not share memory.
// Each needs a free request of its own.
TEST_F(PropertyExport, EachExportIsANewList) {
    Open("PID|||x\r");
    HostPropertiesRecord first{}, second{};
    ASSERT_EQ(api_.properties(context_, &first, 0), READER_OK);
    ASSERT_EQ(api_.properties(context_, &second, 0), READER_OK);
    EXPECT_NE(first.list, second.list);
    EXPECT_STREQ(second.list->entries[0].value, "x");
    EXPECT_EQ(api_.properties(context_, &first, 1), READER_OK);
    EXPECT_EQ(api_.properties(context_, &second, 1), READER_OK);
}

// The list lives on the stack and was never exported by this context. The request still returns
// READER_OK, and the unchanged count of frees shows that nothing was released.
TEST_F(PropertyExport, ForeignListIsNotGivenBack) {
    Open("PID|||x\r");
    PropertyList foreign{};
    HostPropertiesRecord record{};
    record.list = &foreign;
    const uint64_t frees = host_.Frees();
    EXPECT_EQ(api_.properties(context_, &record, 1), READER_OK);
    EXPECT_EQ(host_.Frees(), frees);
}

TEST_F(PropertyExport, UngivenListStaysAllocatedAfterDestroy) {
    Open("PID|||x\r");
    HostPropertiesRecord record{};
    ASSERT_EQ(api_.properties(context_, &record, 0), READER_OK);
    api_.destroy(context_);
    // Keeps TearDown from destroying the same context a second time.
    context_ = nullptr;
    // The list belongs to the host: list, array, key and value.
    EXPECT_EQ(host_.LiveBlocks(), 4u);
    EXPECT_TRUE(host_.IsLive(record.list));
    // The host gives it back itself.
    host_.Services()->release(&host_.Services()->allocatorState, record.list->entries[0].key);
    host_.Services()->release(&host_.Services()->allocatorState, record.list->entries[0].value);
    // The array is released after the key and value, because their pointers are read from it, and
    // the list comes last because it holds the pointer to the array.
    host_.Services()->release(&host_.Services()->allocatorState, record.list->entries);
    host_.Services()->release(&host_.Services()->allocatorState, record.list);
}

// Fails each host allocation of the export in turn: every run reports
// READER_ERR_NOMEM, and the free request gives back exactly what was made.
TEST(PropertyExportFailure, EveryAllocationPoint) {
    const std::string doc = hl7test::Fixture("adt_full.hl7");
    const auto& api = hl7test::LoadedModule();
    int points = 0;
    // There is no upper bound: n grows until the export needs fewer than n allocations, and that
    // first run without a failure ends the loop.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("host allocation " + std::to_string(n) + " of the export");
        // A new host, stream and context for each n keep one failed run from affecting the next.
        hostkit::HostAllocator host;
        hostkit::SourceStream stream(doc);
        int32_t created = 0;
        ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
        ASSERT_EQ(api.open(context, nullptr, nullptr, stream.Stream()), READER_OK);
        char buffer[4096];
        uint32_t count = 0;
        int32_t progress = 0;
        ASSERT_EQ(api.nextChunk(context, buffer, &count, &progress, 4096), READER_OK);
        // Armed after open and nextChunk, so that n counts the allocations of the export and not
        // those made before it.
        host.FailAt(n);
        HostPropertiesRecord record{};
        const int32_t rc = api.properties(context, &record, 0);
        // Asks the host whether the failure was really triggered, since n may lie beyond the last
        // allocation.
        const bool failed = host.Failures() > 0;
        EXPECT_EQ(rc, failed ? READER_ERR_NOMEM : READER_OK);
        // Sent after a failed export as well, when the list may be partly built; the counts below
        // show that nothing stays behind and nothing is released twice.
        EXPECT_EQ(api.properties(context, &record, 1), READER_OK);
        api.destroy(context);
        EXPECT_EQ(host.LiveBlocks(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
        if (!failed) break;
        // Counts the runs that failed. With two blocks for list and array and two for each
        // property, more than 30 points needs at least 15 properties: 2 + 2*15 = 32.
        ++points;
    }
    // The list, the array, and a key and a value for each property.
    EXPECT_GT(points, 30);
}

}  // namespace
