// Recorded data as CSV files (RFC 4180 quoting) with a header line naming the
// columns: the samples and photo records that `zurhost replay` hands over.
//
// A record is one line. A quoted field may hold commas and doubled quotes but
// no line break: a quote left open at the end of a line is a bad line, so
// that one broken line never swallows the rest of the file.
#pragma once

#include "platform/core/datetime.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace zurhost {

// Splits one line (without its line break) into its fields. False with a
// reason in `error` on an unterminated quote, text after a closing quote, or
// a quote inside an unquoted field.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields, std::string& error);

// Reads a CSV text line by line, numbering the lines as an editor does. Line
// ends may be LF or CR LF; a byte-order mark before the first line and blank
// lines are passed over.
class CCsvReader {
public:
    explicit CCsvReader(std::istream& in) : m_in(in) {}

    enum class Result { Record, Bad, End };
    // Record with the fields of the next line, Bad with the reason why that
    // line cannot be read (the line is consumed), or End.
    Result Next(std::vector<std::string>& fields, std::string& error);
    // The number of the line that Next returned last.
    std::size_t LineNumber() const { return m_lineNumber; }

    // Longer lines are bad lines; what they hold is not kept in memory.
    static constexpr std::size_t kMaxLineBytes = 1u << 20;

private:
    // False at the end of the input. `tooLong` when the line was cut.
    bool ReadLine(std::string& line, bool& tooLong);

    std::istream& m_in;
    std::size_t m_lineNumber = 0;
    std::string m_line;
};

// A CSV file whose first line names its columns. Lines that cannot be used
// are reported as "NAME:LINE: reason" and passed over by the caller.
class CCsvTable {
public:
    CCsvTable(std::istream& in, std::string displayName)
        : m_reader(in), m_name(std::move(displayName)) {}

    // Reads the header. False with "NAME:LINE: reason" (or "NAME: reason")
    // when it is missing or lacks one of the columns; the names match without
    // regard to case and blanks. Further columns are allowed and ignored.
    bool Open(const std::vector<std::string>& columns, std::string& error);

    enum class Result { Record, Bad, End };
    // Record: `fields` holds the values of the columns given to Open, in that
    // order. Bad: `message` says which line and why.
    Result Next(std::vector<std::string>& fields, std::string& message);

    // Data lines seen so far, good and bad (not the header, not blank lines).
    std::size_t LinesRead() const { return m_linesRead; }
    std::size_t LineNumber() const { return m_reader.LineNumber(); }
    // "NAME:LINE: reason" for the line read last.
    std::string Message(const std::string& reason) const;

private:
    CCsvReader m_reader;
    std::string m_name;
    std::vector<std::size_t> m_index;
    std::size_t m_width = 0;
    std::size_t m_linesRead = 0;
    std::vector<std::string> m_raw;
};

// Typed values of a field; false with the reason naming the column. Blanks
// around a number or a time are allowed.
bool CsvInt32(std::string_view text, const char* column, std::int32_t& out, std::string& reason);
// Finite values within the range of a 32-bit float only.
bool CsvFloat(std::string_view text, const char* column, float& out, std::string& reason);
// "YYYY-MM-DD HH:MM:SS", a date that exists.
bool CsvTime(std::string_view text, const char* column, zur::CDateTime& out, std::string& reason);

// One line of a samples file: sensor_id,time,value,state,ts.
struct CSampleRow {
    std::int32_t sensorId = 0;
    zur::CDateTime time;
    float value = 0;
    std::int32_t state = 0;
    std::int32_t ts = 0;
};
extern const std::vector<std::string> kSampleColumns;
bool ParseSampleRow(const std::vector<std::string>& fields, CSampleRow& row, std::string& reason);

// One line of a photos file: cam_id,time,url.
struct CPhotoRow {
    std::int32_t camId = 0;
    zur::CDateTime time;
    std::string url;
};
extern const std::vector<std::string> kPhotoColumns;
bool ParsePhotoRow(const std::vector<std::string>& fields, CPhotoRow& row, std::string& reason);

// A field as it may be shown in a message: at most 40 bytes, in quotes,
// anything unprintable as \xNN.
std::string QuoteForMessage(std::string_view text);

} // namespace zurhost
