// Documents through the loaded module: how lines are dispatched to their
// segment handlers, and what the table-driven renderers make of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/expect_clean.h"
#include "support/reader_harness.h"

using hl7test::CloseRecord;
using hl7test::ExpectClean;
using hl7test::FieldRecords;
using hl7test::OpenRecord;
using hl7test::RunDocument;

namespace {

// Builds the expected bytes of an OBX segment in which field 1 alone has a value: the segment's
// open record, the field's records, the segment's close record. Empty fields add nothing, so no
// other label appears.
std::string Obx1(const std::string& text) {
    return OpenRecord("OBX") + FieldRecords("Set ID - OBX", text) + CloseRecord("OBX");
}

// Pins the raw stream without the record helpers, so an error shared by module and helpers would
// still show. An element record is 5 header bytes, a flag, a 4-byte name length and the name:
// 5+1+4+3 = 0x0D for OBX. A text record is 5+4 bytes plus its text: "GLU Glucose" has 11 bytes,
// giving 0x14. The empty fourth field leaves no record between Observation Identifier and
// Observation Value.
TEST(ObxRenderer, DesignExampleByteForByte) {
    const auto r = RunDocument("OBX|1|NM|GLU^Glucose||5.5\r");
    ExpectClean(r);
    // Written out by hand from the record format: kind, u32 LE length of the
    // whole record, then the payload.
    const unsigned char expected[] = {
        0x1F, 0x0D, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 'O', 'B', 'X',
        0x1F, 0x16, 0, 0, 0, 0x01, 0x0C, 0, 0, 0, 'S', 'e', 't', ' ', 'I', 'D', ' ', '-', ' ', 'O', 'B', 'X',
        0x03, 0x06, 0, 0, 0, 0x00,
        0x00, 0x0A, 0, 0, 0, 0x01, 0, 0, 0, '1',
        0x1F, 0x16, 0, 0, 0, 0x00, 0x0C, 0, 0, 0, 'S', 'e', 't', ' ', 'I', 'D', ' ', '-', ' ', 'O', 'B', 'X',
        0x1F, 0x14, 0, 0, 0, 0x01, 0x0A, 0, 0, 0, 'V', 'a', 'l', 'u', 'e', ' ', 'T', 'y', 'p', 'e',
        0x03, 0x06, 0, 0, 0, 0x00,
        0x00, 0x0B, 0, 0, 0, 0x02, 0, 0, 0, 'N', 'M',
        0x1F, 0x14, 0, 0, 0, 0x00, 0x0A, 0, 0, 0, 'V', 'a', 'l', 'u', 'e', ' ', 'T', 'y', 'p', 'e',
        0x1F, 0x20, 0, 0, 0, 0x01, 0x16, 0, 0, 0, 'O', 'b', 's', 'e', 'r', 'v', 'a', 't', 'i', 'o', 'n',
        ' ', 'I', 'd', 'e', 'n', 't', 'i', 'f', 'i', 'e', 'r',
        0x03, 0x06, 0, 0, 0, 0x00,
        0x00, 0x14, 0, 0, 0, 0x0B, 0, 0, 0, 'G', 'L', 'U', ' ', 'G', 'l', 'u', 'c', 'o', 's', 'e',
        0x1F, 0x20, 0, 0, 0, 0x00, 0x16, 0, 0, 0, 'O', 'b', 's', 'e', 'r', 'v', 'a', 't', 'i', 'o', 'n',
        ' ', 'I', 'd', 'e', 'n', 't', 'i', 'f', 'i', 'e', 'r',
        0x1F, 0x1B, 0, 0, 0, 0x01, 0x11, 0, 0, 0, 'O', 'b', 's', 'e', 'r', 'v', 'a', 't', 'i', 'o', 'n',
        ' ', 'V', 'a', 'l', 'u', 'e',
        0x03, 0x06, 0, 0, 0, 0x00,
        0x00, 0x0C, 0, 0, 0, 0x03, 0, 0, 0, '5', '.', '5',
        0x1F, 0x1B, 0, 0, 0, 0x00, 0x11, 0, 0, 0, 'O', 'b', 's', 'e', 'r', 'v', 'a', 't', 'i', 'o', 'n',
        ' ', 'V', 'a', 'l', 'u', 'e',
        0x1F, 0x0D, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 'O', 'B', 'X',
    };
    // Stops the test before chunks[0] is read if nothing was delivered.
    ASSERT_EQ(r.chunks.size(), 1u);
    // The length is passed explicitly because the expected bytes contain zeros, at which a plain C
    // string would end.
    EXPECT_EQ(r.chunks[0], std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(r.progress, std::vector<int32_t>{100});
    // Without an MSH to name a character set, the reading stays at ASCII.
    EXPECT_EQ(r.charset, CHARSET_ASCII);
    // OBX records no properties, and exporting an empty map reports READER_ERR_INVALID.
    EXPECT_EQ(r.propertiesResult, READER_ERR_INVALID);
}

// One document with the exact stream it must produce. The strings are std::string so that a
// document can hold a NUL byte.
struct DispatchCase {
    const char* name;
    std::string document;
    std::string expected;  // the whole token stream
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name instead of
// a dump of the struct's bytes.
void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Compares the complete stream, so an extra empty element fails the test just as a missing one
// does.
TEST_P(Dispatch, RendersExactly) {
    const auto r = RunDocument(GetParam().document);
    ExpectClean(r);
    EXPECT_EQ(hl7test::Joined(r), GetParam().expected);
}

// Expected output wherever a single OBX|1 line must survive among lines that yield nothing.
const std::string kObx1 = Obx1("1");

// Names become part of the test names, so they must be unique and alphanumeric. An ID with nothing
// after it yields no element, while ORC| yields an empty one. In OBXZ|1 the Z lies before the
// first separator and is therefore field 0, which is not rendered. The NUL document needs its
// length of 12 (two lines of 6 bytes), or the string would end after OB. A byte-order mark on a
// later line is ordinary text, so that line's ID does not match and one OBX remains.
INSTANTIATE_TEST_SUITE_P(
    Lines, Dispatch,
    ::testing::Values(
        DispatchCase{"OnlyBlankLines", "\r\n  \t\r\n\n", ""},
        DispatchCase{"UnregisteredIdsSkipped", "EVN|A01|x\rZZ1|1\rOBX|1\r", kObx1},
        DispatchCase{"LineOfOnlyAnId", "OBX\rPID\rMSH\rOBX|1\r", kObx1},
        DispatchCase{"LeadingBlanks", "  \tOBX|1\r", kObx1},
        DispatchCase{"CrLineEnds", "OBX|1\rOBX|1\r", kObx1 + kObx1},
        DispatchCase{"LfLineEnds", "OBX|1\nOBX|1\n", kObx1 + kObx1},
        DispatchCase{"CrLfLineEnds", "OBX|1\r\nOBX|1\r\n", kObx1 + kObx1},
        DispatchCase{"NoFinalLineEnd", "OBX|1", kObx1},
        DispatchCase{"LowerCaseIdIsNotASegment", "obx|1\rOBX|1\r", kObx1},
        DispatchCase{"ShortLinesSkipped", "OB\rO\r\rOBX|1\r", kObx1},
        DispatchCase{"ExtraIdByteIsPieceZero", "OBXZ|1\r", kObx1},
        DispatchCase{"NulInIdNeverMatches", std::string("OB\0|1\rOBX|1\r", 12), kObx1},
        DispatchCase{"EmptyElement", "ORC|\r", OpenRecord("ORC") + CloseRecord("ORC")},
        DispatchCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBFOBX|1\r", kObx1},
        DispatchCase{"ByteOrderMarkOnlyAtStart", "OBX|1\r\xEF\xBB\xBFOBX|1\r", kObx1},
        DispatchCase{"FhsWritesNothing", "FHS|^~\\&|x\rFHS|y\r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler is chosen by the first three bytes. Unlike the Z in OBXZ|1, the fourth byte here
// sets the separator, so ^~\& is field 2 and APP is field 3.
TEST(Dispatch, MshxGoesToTheMshHandler) {
    // The X after MSH is the field separator.
    const auto r = RunDocument("MSHX^~\\&XAPP\r");
    ExpectClean(r);
    EXPECT_EQ(hl7test::Joined(r),
              OpenRecord("MSH") + FieldRecords("Sending Application", "APP") + CloseRecord("MSH"));
}

// The header changes the separator to #, and OBX#1 splits into a field only if that header was
// recognised behind the byte-order mark. In MSH the separator itself counts as field 1, so APP is
// field 3 and the six # after it lead to field 9, Message Type.
TEST(Dispatch, ByteOrderMarkKeepsTheFirstHeader) {
    const auto r = RunDocument("\xEF\xBB\xBFMSH#^~\\&#APP######ADT^A01\rOBX#1\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"MSH/Sending Application=APP", "MSH/Message Type=ADT A01",
                                             "OBX/Set ID - OBX=1"};
    EXPECT_EQ(r.Fields(), fields);
    // Sending Application is rendered as an element but not recorded, which leaves one property.
    ASSERT_EQ(r.properties.size(), 1u);
    EXPECT_EQ(r.properties[0].first, "MSH--Message Type");
}

// Of the 25 values, v1 to v19 have labels and v20 to v25 are dropped. The following OBX supplies
// the twentieth field and shows that the dropped rest of the line does not disturb the next
// segment.
TEST(TableRenderers, FieldsPastTheTableAreDropped) {
    std::string line = "OBX";
    for (int n = 1; n <= 25; ++n) line += "|v" + std::to_string(n);
    const auto r = RunDocument(line + "\rOBX|1\r");
    ExpectClean(r);
    const auto fields = r.Fields();
    ASSERT_EQ(fields.size(), 20u);
    EXPECT_EQ(fields[0], "OBX/Set ID - OBX=v1");
    EXPECT_EQ(fields[18], "OBX/Date/Time of the Analysis=v19");
    EXPECT_EQ(fields[19], "OBX/Set ID - OBX=1");
}

// The value sits in field 5 and mg in field 6. Cutting the value must still consume its last 50
// bytes, or they would turn up in Units. The repeating alphabet makes a cut taken from the wrong
// place visible.
TEST(TableRenderers, LongFieldKeepsFirst250BytesAndTheNextField) {
    std::string value;
    for (int i = 0; i < 300; ++i) value += static_cast<char>('a' + i % 26);
    const auto r = RunDocument("OBX|1|TX|||" + value + "|mg\r");
    ExpectClean(r);
    const auto fields = r.Fields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[2], "OBX/Observation Value=" + value.substr(0, 250));
    EXPECT_EQ(fields[3], "OBX/Units=mg");
}

// One separator after the ID plus 56 more put Y in field 57; the 56 empty fields before it produce
// no elements.
TEST(TableRenderers, GuarantorFieldFiftySeven) {
    const auto r = RunDocument("GT1|" + std::string(56, '|') + "Y\r");
    ExpectClean(r);
    EXPECT_EQ(r.Fields(), std::vector<std::string>{"GT1/VIP Indicator=Y"});
}

// Checks the far end of each table, where a missing or extra label would shift the names.
TEST(TableRenderers, LastLabelOfEachTable) {
    struct Case {
        std::string id;
        int last;
        std::string label;
    };
    // As many separators as the table has fields put z in the last labelled field, and "past"
    // falls one field beyond it, so exactly one element is expected.
    for (const Case& c : {Case{"OBX", 19, "Date/Time of the Analysis"}, Case{"FT1", 31, "Transaction Reference Key"},
                          Case{"ORC", 30, "Enterer Authorization Mode"}, Case{"GT1", 57, "VIP Indicator"}}) {
        SCOPED_TRACE(c.id);
        const auto r = RunDocument(c.id + std::string(static_cast<size_t>(c.last), '|') + "z|past\r");
        ExpectClean(r);
        EXPECT_EQ(r.Fields(), std::vector<std::string>{c.id + "/" + c.label + "=z"});
    }
}

// Component and subcomponent separators become blanks, so A^B&C reads A B C. A closed escape
// sequence is removed, not decoded: x\T\y gives xy. The repetition mark ~ stays. An escape that is
// never closed drops the rest of the field, so open\esc gives open.
TEST(TableRenderers, CleaningAppliesToEveryField) {
    const auto r = RunDocument("ORC|NW|A^B&C|x\\T\\y|p~q|open\\esc\r");
    ExpectClean(r);
    const std::vector<std::string> fields = {"ORC/Order Control=NW", "ORC/Placer Order Number=A B C",
                                             "ORC/Filler Order Number=xy", "ORC/Placer Group Number=p~q",
                                             "ORC/Order Status=open"};
    EXPECT_EQ(r.Fields(), fields);
}

// The index goes 0 at the first FHS, 1 at the first MSH, 2 at the second FHS and 3 at the second
// MSH, which is why no key starts with msg2:.
TEST(FhsNumbering, SwitchesMessageNumberingOn) {
    // Properties reveal the message index: segments after an FHS and before
    // the first MSH use msg0:, each MSH advances it, a second FHS skips one.
    const auto r = RunDocument("FHS|^~\\&\rNTE|1\rMSH|^~\\&|||||||A\rFHS|x\rMSH|^~\\&|||||||B\r");
    ExpectClean(r);
    const hl7test::Properties expected = {{"msg0:NTE--Set ID - NTE", "1"},
                                          {"msg1:MSH--Message Type", "A"},
                                          {"msg3:MSH--Message Type", "B"}};
    EXPECT_EQ(r.properties, expected);
}

// The first read delivers 6 bytes, exactly OBX|1 and its CR. The reader must take the short count
// as the end of the input, so the second OBX never appears.
TEST(ShortReads, ShortReadEndsTheInput) {
    hl7test::RunOptions options;
    options.shortReadAt = 1;
    options.shortReadBytes = 6;
    const auto r = RunDocument("OBX|1\rOBX|2\r", options);
    ExpectClean(r);
    EXPECT_EQ(hl7test::Joined(r), kObx1);
}

}  // namespace

namespace {

// ---- Messages captured from an MLLP feed ------------------------------------------

// Each message of a captured feed is framed as 0x0B message 0x1C CR.
std::string Framed(const std::string& message) { return "\x0b" + message + "\x1c\r"; }

// The 0x1C inside OBX-5 is followed by text, so it must not be taken for the end of a frame. The
// literal is split before b because b is a hex digit and would otherwise become part of the
// escape.
const std::string kAdt =
    "MSH|^~\\&|SENDER|FAC|RECEIVER|FAC|20240101120000||ADT^A01|MSG00001|P|2.5\r"
    "PID|1||12345^^^FAC||DOE^JOHN||19700101|M\r"
    "OBX|1|TX|NOTE||a\x1c" "b|\r";

// Compares chunk by chunk and not just the joined stream, so framing bytes may shift neither the
// chunk boundaries nor the progress values. The unframed reading serves as the reference.
void ExpectSameDocument(const hl7test::RunResult& framed, const hl7test::RunResult& plain) {
    ExpectClean(framed);
    EXPECT_EQ(framed.chunks, plain.chunks);
    EXPECT_EQ(framed.progress, plain.progress);
    EXPECT_EQ(framed.properties, plain.properties);
    EXPECT_EQ(framed.propertiesResult, plain.propertiesResult);
    EXPECT_EQ(framed.charset, plain.charset);
}

TEST(MllpFraming, AFramedMessageReadsAsTheMessage) {
    // The small sizes force the output to be split at many places, where a framing byte counted as
    // content would show as a moved boundary.
    for (const int32_t chunkSize : {4096, 64, 11}) {
        SCOPED_TRACE("chunk size " + std::to_string(chunkSize));
        hl7test::RunOptions options;
        options.chunkSize = chunkSize;
        const auto framed = RunDocument(Framed(kAdt), options);
        const auto plain = RunDocument(kAdt, options);
        ExpectSameDocument(framed, plain);
        // The absolute checks below rely on the whole stream being in one chunk; smaller sizes are
        // covered by the comparison with the plain reading.
        if (chunkSize < 4096) continue;
        // The header was read: its separator, its properties, its elements;
        // the end block inside OBX-5 stays in the text.
        const hl7test::Properties expected = {
            {"MSH--Message Control ID", "MSG00001"}, {"MSH--Message Type", "ADT A01"},
            {"MSH--Processing ID", "P"},              {"MSH--Version ID", "2.5"},
            {"PID--Administrative Sex", "M"},         {"PID--Date/Time of Birth", "19700101"},
            {"PID--Patient Identifier List", "12345   FAC"}, {"PID--Patient Name", "DOE JOHN"},
        };
        // Each ^ turns into one blank, so 12345^^^FAC keeps three blanks between number and
        // facility.
        EXPECT_EQ(framed.properties, expected);
        ASSERT_EQ(framed.chunks.size(), 1u);
        const std::string& stream = framed.chunks[0];
        const std::string start = OpenRecord("MSH") + FieldRecords("Sending Application", "SENDER");
        // The stream has to begin with the MSH element itself, so the leading 0x0B leaves no trace
        // before it.
        EXPECT_EQ(stream.substr(0, start.size()), start);
        const std::string obx5 = FieldRecords("Observation Value", "a\x1c" "b");
        EXPECT_NE(stream.find(obx5), std::string::npos);
    }
}

TEST(MllpFraming, SeveralFramedMessagesInOneFile) {
    const std::string second = "MSH|^~\\&|OTHER|FAC|||20240102||ORU^R01|MSG00002|P|2.5\rOBX|1|NM|GLU||5.5\r";
    // As stored by engines: one frame after the other, with or without a
    // line end between them, and a trailing end block without its CR.
    const std::string files[] = {
        Framed(kAdt) + Framed(second),
        Framed(kAdt) + "\r\n" + Framed(second) + "\n",
        "\x0b" + kAdt + "\x1c\x0b" + second + "\x1c",
    };
    // The reference is the two messages joined without any framing; each stored form must read
    // exactly like it.
    const auto plain = RunDocument(kAdt + second);
    for (const std::string& file : files) {
        // Every file starts with one 0x0B, so index kAdt.size() is the first message's final CR.
        // The 8 bytes printed from there show how the frames are joined, for example CR, 0x1C, CR,
        // 0x0B and MSH| for the first file.
        SCOPED_TRACE(testing::PrintToString(file.substr(kAdt.size(), 8)));
        ExpectSameDocument(RunDocument(file), plain);
    }
    // The comparisons would also pass if both readings lost the first header, so the reference is
    // checked by itself.
    EXPECT_EQ(plain.Fields().front(), "MSH/Sending Application=SENDER");
    EXPECT_NE(std::find(plain.Fields().begin(), plain.Fields().end(), "MSH/Sending Application=OTHER"),
              plain.Fields().end());
}

TEST(MllpFraming, FramingBytesOnTheInputWindowEdge) {
    // The second message's frame falls on the edge of the 4096-byte input
    // window: the edge lies before, between and after its bytes.
    const std::string second = "MSH|^~\\&|OTHER\rOBX|1|NM|GLU||5.5\r";
    const std::string head = "MSH|^~\\&|SENDER\rOBX|1|TX|NOTE||";
    const std::string gap = "\x1c\r\x0b";
    // Runs for 0, 1, 2 and 3 framing bytes before the edge. With 2, the 0x1C and CR are bytes 4094
    // and 4095 and the 0x0B opens the next window.
    for (size_t inFirst = 0; inFirst <= gap.size(); ++inFirst) {
        // The filler length leaves room for the leading 0x0B, the head and the closing CR. With a
        // head of 31 bytes and none of the frame before the edge, that is 4096-0-1-31-1 = 4063
        // bytes of t.
        SCOPED_TRACE(testing::Message() << inFirst << " framing bytes before the edge");
        // "\x0b" + head + text + "\r" end at byte 4096 - inFirst.
        const std::string text(4096 - inFirst - 1 - head.size() - 1, 't');
        const std::string first = head + text + "\r";
        const std::string file = "\x0b" + first + gap + second + "\x1c\r";
        // Guards the arithmetic: if head or gap is edited and the frame no longer meets the edge,
        // the test stops here instead of passing without testing it.
        ASSERT_EQ(file.find(gap), 4096 - inFirst);
        for (const int32_t chunkSize : {4096, 64}) {
            hl7test::RunOptions options;
            options.chunkSize = chunkSize;
            ExpectSameDocument(RunDocument(file, options), RunDocument(first + second, options));
        }
    }
}

}  // namespace
