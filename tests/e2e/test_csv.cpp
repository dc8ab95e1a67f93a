// The reader of recorded files: quoting, line numbers and the messages of bad
// lines.
#include "zurhost/csv.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace zurhost;

namespace {

using Fields = std::vector<std::string>;

// An empty line is still a good line with one empty field, {""}, which leaves the empty list free
// to mark a bad one.
struct SplitCase {
    const char* line;
    Fields fields; // empty: the line is bad
    // The start of the expected message; whatever follows it is not compared.
    const char* error;
};

// Spaces belong to an unquoted field, but after a closing quote even a space is an error. A
// doubled quote stands for one quote and does not close the field: in a,"b"" the second field is
// still open at the end, so it is unterminated.
const SplitCase kSplitCases[] = {
    {"a,b,c", {"a", "b", "c"}, ""},
    {"", {""}, ""},
    {"a,", {"a", ""}, ""},
    {",", {"", ""}, ""},
    {" a , b ", {" a ", " b "}, ""},
    {"\"a,b\",c", {"a,b", "c"}, ""},
    {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}, ""},
    {"\"\",\"\"", {"", ""}, ""},
    {"\"\"\"\"", {"\""}, ""},
    {"1,\"http://h/p?a=1,b=2\"", {"1", "http://h/p?a=1,b=2"}, ""},
    {"\"abc", {}, "unterminated quote in field 1"},
    {"a,\"b,c", {}, "unterminated quote in field 2"},
    {"a,\"b\"\"", {}, "unterminated quote in field 2"},
    {"\"a\"b", {}, "text after the closing quote of field 1"},
    {"\"a\" ,b", {}, "text after the closing quote of field 1"},
    {"a\"b,c", {}, "quote inside the unquoted field 1"},
};

} // namespace

TEST(CsvSplit, QuotingAsRfc4180) {
    for (const auto& c : kSplitCases) {
        Fields fields;
        std::string error;
        const bool ok = SplitCsvLine(c.line, fields, error);
        // The outcome is compared first, and then only the fields of a good line or the message of
        // a bad one, since the table says nothing about the other.
        EXPECT_EQ(ok, !c.fields.empty()) << c.line;
        if (ok)
            EXPECT_EQ(fields, c.fields) << c.line;
        else
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.line << " -> " << error;
    }
}

TEST(CsvReader, NumbersLinesAsAnEditorDoes) {
    // Ten bytes over the limit. The reader has to skip the rest of such a line, or its tail would
    // come back as a line of its own and shift the numbers after it.
    const std::string longLine(CCsvReader::kMaxLineBytes + 10, 'x');
    // Starts with a UTF-8 byte order mark, which must not end up in the first field. The h also
    // ends the last hex escape; a header starting with a letter from a to f would be read as part
    // of it.
    std::istringstream in("\xEF\xBB\xBFh1,h2\r\n"
                          "\n"
                          "  \t\r\n"
                          "a,\"b\r\n" // the quote stays open at the line end
                          "c,d\r\n" +
                          longLine + "\n" + "e,f");
    CCsvReader reader(in);
    Fields f;
    std::string error;
    ASSERT_EQ(reader.Next(f, error), CCsvReader::Result::Record);
    EXPECT_EQ(f, (Fields{"h1", "h2"}));
    EXPECT_EQ(reader.LineNumber(), 1u);
    ASSERT_EQ(reader.Next(f, error), CCsvReader::Result::Bad);
    EXPECT_EQ(reader.LineNumber(), 4u);
    EXPECT_EQ(error, "unterminated quote in field 2");
    ASSERT_EQ(reader.Next(f, error), CCsvReader::Result::Record);
    EXPECT_EQ(f, (Fields{"c", "d"}));
    EXPECT_EQ(reader.LineNumber(), 5u);
    ASSERT_EQ(reader.Next(f, error), CCsvReader::Result::Bad);
    EXPECT_EQ(reader.LineNumber(), 6u);
    EXPECT_NE(error.find("line longer than"), std::string::npos);
    // The last line has no newline and still counts as a record.
    ASSERT_EQ(reader.Next(f, error), CCsvReader::Result::Record);
    EXPECT_EQ(f, (Fields{"e", "f"}));
    EXPECT_EQ(reader.LineNumber(), 7u);
    EXPECT_EQ(reader.Next(f, error), CCsvReader::Result::End);
}

// Header names match whatever their case and with the spaces around them ignored. The fields come
// back in the order of kPhotoColumns, here cam_id, time, url, and the column "extra" is dropped.
TEST(CsvTable, TakesTheColumnsByTheirHeaderNames) {
    std::istringstream in("URL , extra,Cam_ID,time\n"
                          "\"u,1\",x,3,2024-03-01 10:00:00\n"
                          "u2,x,4\n");
    CCsvTable table(in, "photos.csv");
    std::string error;
    ASSERT_TRUE(table.Open(kPhotoColumns, error)) << error;
    Fields f;
    ASSERT_EQ(table.Next(f, error), CCsvTable::Result::Record);
    EXPECT_EQ(f, (Fields{"3", "2024-03-01 10:00:00", "u,1"}));
    ASSERT_EQ(table.Next(f, error), CCsvTable::Result::Bad);
    // A row is measured against the header's four columns, not the three that are wanted, so a
    // short row is refused instead of being read with its fields shifted.
    EXPECT_EQ(error, "photos.csv:3: expected 4 fields, found 3");
    EXPECT_EQ(table.Next(f, error), CCsvTable::Result::End);
    // Counts the two data rows, the bad one included, but not the header.
    EXPECT_EQ(table.LinesRead(), 2u);
}

TEST(CsvTable, RefusesAFileWithoutItsColumns) {
    // A file with only blank lines is treated as empty, and its message has no line number because
    // there is no header to point at. With a header, the message names the missing column and the
    // full list expected.
    const std::pair<const char*, const char*> cases[] = {
        {"", "s.csv: empty file; the first line must name the columns "
             "sensor_id,time,value,state,ts"},
        {"\n\n", "s.csv: empty file; the first line must name the columns "
                 "sensor_id,time,value,state,ts"},
        {"sensor_id,time,value,state\n1,2,3,4\n",
         "s.csv:1: the header has no column ts; expected sensor_id,time,value,state,ts"},
        {"\"sensor_id,time\n", "s.csv:1: unreadable header: unterminated quote in field 1"},
    };
    for (const auto& [text, message] : cases) {
        std::istringstream in(text);
        CCsvTable table(in, "s.csv");
        std::string error;
        EXPECT_FALSE(table.Open(kSampleColumns, error)) << text;
        EXPECT_EQ(error, message);
    }
}

TEST(CsvFields, TypedValues) {
    struct Case {
        const char* text;
        bool ok;
    };
    std::string reason;
    // Naming Case in the first element lets the compiler deduce the type of the whole list. The
    // numbers go up to both ends of 32 bits: 2147483647 passes and 2147483648 does not. Spaces
    // around the number are allowed, but not between sign and digits.
    for (const Case c : {Case{"12", true},
                         {" -5 ", true},
                         {"+7", true},
                         {"2147483647", true},
                         {"-2147483648", true},
                         {"2147483648", false},
                         {"1.5", false},
                         {"", false},
                         {"-", false},
                         {"- 5", false},
                         {"0x10", false},
                         {"12 3", false}}) {
        std::int32_t v = 0;
        EXPECT_EQ(CsvInt32(c.text, "state", v, reason), c.ok) << c.text;
    }
    // 1e39 is beyond the largest float, about 3.4e38, and is refused although a double could hold
    // it. The words for infinity and not-a-number, hex notation and a decimal comma are refused
    // too.
    for (const Case c : {Case{"21.5", true},
                         {"-3.7", true},
                         {"1e3", true},
                         {".5", true},
                         {" 2 ", true},
                         {"nan", false},
                         {"inf", false},
                         {"-infinity", false},
                         {"1e39", false},
                         {"0x1p3", false},
                         {"abc", false},
                         {"", false},
                         {"1,5", false}}) {
        float v = 0;
        EXPECT_EQ(CsvFloat(c.text, "value", v, reason), c.ok) << c.text;
    }
    // The date must exist: 29 February passes in 2024, a leap year, and fails in 2023. The form is
    // strict as well, with a space between date and time, seconds given and no hour 24.
    for (const Case c : {Case{"2024-03-01 10:00:00", true},
                         {"2024-02-29 23:59:59", true},
                         {"2023-02-29 10:00:00", false},
                         {"2024-03-01T10:00:00", false},
                         {"2024-03-01 10:00", false},
                         {"2024-03-01 24:00:00", false}}) {
        zur::CDateTime t;
        EXPECT_EQ(CsvTime(c.text, "time", t, reason), c.ok) << c.text;
    }
}

TEST(CsvRows, SampleAndPhotoRowsNameTheBadColumn) {
    CSampleRow s;
    std::string reason;
    // The fields stand in the order of kSampleColumns: sensor_id, time, value, state, ts.
    ASSERT_TRUE(ParseSampleRow({"7", "2024-03-01 10:00:05", "3.25", "3001", "-4"}, s, reason));
    EXPECT_EQ(s.sensorId, 7);
    EXPECT_EQ(s.time, zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 5));
    // 3.25 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(s.value, 3.25f);
    EXPECT_EQ(s.state, 3001);
    EXPECT_EQ(s.ts, -4);
    EXPECT_FALSE(ParseSampleRow({"7", "2024-03-01 10:00:05", "3,25", "0", "0"}, s, reason));
    EXPECT_EQ(reason, "bad number in value: \"3,25\"");
    EXPECT_FALSE(ParseSampleRow({"7", "yesterday", "1", "0", "0"}, s, reason));
    EXPECT_EQ(reason, "bad time in time: \"yesterday\" (expected YYYY-MM-DD HH:MM:SS)");

    CPhotoRow p;
    // The row parser gets fields that are already split and unquoted, so it must keep the spaces
    // and quotes of a url as they are.
    ASSERT_TRUE(ParsePhotoRow({"3", "2024-03-01 10:00:00", " a \"b\" "}, p, reason));
    EXPECT_EQ(p.camId, 3);
    EXPECT_EQ(p.url, " a \"b\" ");
    EXPECT_FALSE(ParsePhotoRow({"x3", "2024-03-01 10:00:00", "u"}, p, reason));
    EXPECT_EQ(reason, "bad number in cam_id: \"x3\"");
}

TEST(CsvMessages, ShowNoControlCharactersAndNoEndlessText) {
    // The escape character is written out as \x1b, so a recorded file cannot control the console
    // that shows the message. The backslash becomes \x5c, which keeps a real one apart from those
    // that start an escape.
    EXPECT_EQ(QuoteForMessage("a\x1b[2Jb\\"), "\"a\\x1b[2Jb\\x5c\"");
    // Of 100 characters 40 are shown; the dots stand outside the closing quote, so they cannot be
    // taken for part of the text.
    EXPECT_EQ(QuoteForMessage(std::string(100, 'z')), "\"" + std::string(40, 'z') + "\"...");
}
