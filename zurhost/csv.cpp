/*
 * Turns CSV text into typed rows in layers. CCsvReader cuts the stream into numbered lines and has
 * SplitCsvLine divide each into fields; CCsvTable picks and reorders those fields by the header;
 * ParseSampleRow and ParsePhotoRow convert them to numbers and times. CCsvTable::Open must succeed
 * before its Next is called, because it records the width and column positions that Next relies
 * on. Failures travel upward as a reason text, to which the table adds the file name and line
 * number.
 */
#include "zurhost/csv.h"

#include "platform/core/number_text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zurhost {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for the negative values
    // that bytes above 0x7f have where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string BadValue(const char* what, const char* column, std::string_view text) {
    return std::string("bad ") + what + " in " + column + ": " + QuoteForMessage(text);
}

} // namespace

std::string QuoteForMessage(std::string_view text) {
    // Counts bytes of the input, not of the result: an escaped byte takes four characters, so the
    // quoted text can be longer than this.
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, as \x5c, so a literal "\x41" in the data cannot be
        // mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // The dots stand outside the closing quote, which shows that they are not part of the data.
    out += text.size() > kShown ? "\"..." : "\"";
    return out;
}

// The line a,"b,""c""", gives three fields: a, then b,"c" and an empty one. An empty line gives
// one empty field. After a failure `fields` holds the fields before the bad one.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        std::string field;
        // Only a quote in the very first position opens a quoted field; with a blank before it the
        // field counts as unquoted and the quote is refused below.
        if (i < n && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                if (line[i] != '"') {
                    field += line[i++];
                } else if (i + 1 < n && line[i + 1] == '"') {
                    field += '"';
                    i += 2;
                } else {
                    closed = true;
                    ++i;
                    break;
                }
            }
            if (!closed) {
                error = "unterminated quote in field " + std::to_string(fields.size() + 1);
                return false;
            }
            if (i < n && line[i] != ',') {
                error =
                    "text after the closing quote of field " + std::to_string(fields.size() + 1);
                return false;
            }
        } else {
            const std::size_t end = line.find(',', i);
            const std::size_t stop = end == std::string_view::npos ? n : end;
            if (line.substr(i, stop - i).find('"') != std::string_view::npos) {
                error = "quote inside the unquoted field " + std::to_string(fields.size() + 1) +
                        " (quote the whole field and double the quote)";
                return false;
            }
            field.assign(line.substr(i, stop - i));
            i = stop;
        }
        fields.push_back(std::move(field));
        // The end is tested before the comma is skipped. For "a," the first field stops at the
        // comma, the skip reaches the end, and one more round adds the empty last field.
        if (i >= n)
            return true;
        ++i; // the comma
    }
}

bool CCsvReader::ReadLine(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    // Reading the buffer directly leaves the stream's state flags alone, so callers learn of the
    // end from the return value and not from the stream.
    std::streambuf* in = m_in.rdbuf();
    if (!in)
        return false;
    // Tells a last line without a line break, which is still returned, from the true end of the
    // input. An empty line also sets it, through its '\n'.
    bool any = false;
    for (;;) {
        const int c = in->sbumpc();
        if (c == std::char_traits<char>::eof())
            break;
        any = true;
        if (c == '\n')
            break;
        // Past the limit bytes are still consumed up to the line break, so the next call starts at
        // a true line start.
        if (line.size() < kMaxLineBytes)
            line += static_cast<char>(c);
        else
            tooLong = true;
    }
    if (!any)
        return false;
    if (!tooLong && !line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

CCsvReader::Result CCsvReader::Next(std::vector<std::string>& fields, std::string& error) {
    bool tooLong = false;
    while (ReadLine(m_line, tooLong)) {
        // Counted before blank lines are skipped, so that the numbers in messages match the file.
        ++m_lineNumber;
        // Left in place, the mark would become part of the first column's name and Open would not
        // find that column.
        if (m_lineNumber == 1 && m_line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            m_line.erase(0, 3);
        if (tooLong) {
            error = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
            return Result::Bad;
        }
        if (Trim(m_line).empty())
            continue;
        return SplitCsvLine(m_line, fields, error) ? Result::Record : Result::Bad;
    }
    return Result::End;
}

// Uses the reader's current position, so call it before the next line is read.
std::string CCsvTable::Message(const std::string& reason) const {
    return m_name + ":" + std::to_string(m_reader.LineNumber()) + ": " + reason;
}

bool CCsvTable::Open(const std::vector<std::string>& columns, std::string& error) {
    std::string reason;
    std::string expected;
    for (const auto& c : columns)
        expected += (expected.empty() ? "" : ",") + c;
    switch (m_reader.Next(m_raw, reason)) {
    case CCsvReader::Result::End:
        error = m_name + ": empty file; the first line must name the columns " + expected;
        return false;
    case CCsvReader::Result::Bad:
        error = Message("unreadable header: " + reason);
        return false;
    case CCsvReader::Result::Record:
        break;
    }
    // The full header width, ignored columns included; Next holds every data line to it.
    m_width = m_raw.size();
    m_index.clear();
    for (const auto& column : columns) {
        // The size serves as "not found", as no index can equal it. For the wanted columns
        // sensor_id,time the header "time, Sensor_ID,note" yields the positions 1 and 0. If a
        // header repeats a name, its last occurrence is used.
        std::size_t found = m_raw.size();
        for (std::size_t i = 0; i < m_raw.size(); ++i)
            if (Lower(Trim(m_raw[i])) == Lower(column))
                found = i;
        if (found == m_raw.size()) {
            error = Message("the header has no column " + column + "; expected " + expected);
            return false;
        }
        m_index.push_back(found);
    }
    return true;
}

CCsvTable::Result CCsvTable::Next(std::vector<std::string>& fields, std::string& message) {
    std::string reason;
    const CCsvReader::Result r = m_reader.Next(m_raw, reason);
    if (r == CCsvReader::Result::End)
        return Result::End;
    ++m_linesRead;
    if (r == CCsvReader::Result::Bad) {
        message = Message(reason);
        return Result::Bad;
    }
    // This check also keeps the positions in m_index within m_raw below.
    if (m_raw.size() != m_width) {
        message = Message("expected " + std::to_string(m_width) + " fields, found " +
                          std::to_string(m_raw.size()));
        return Result::Bad;
    }
    fields.clear();
    // Moving is fine because the next read refills m_raw, but the columns given to Open must
    // differ: a second use of one position would find its text already moved away.
    for (std::size_t i : m_index)
        fields.push_back(std::move(m_raw[i]));
    return Result::Record;
}

bool CsvInt32(std::string_view text, const char* column, std::int32_t& out, std::string& reason) {
    std::int64_t v = 0;
    // Parsed in 64 bits and then compared, so 2147483648 is refused instead of wrapping to a
    // negative number.
    if (!zur::ParseInteger(Trim(text), v) || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        reason = BadValue("number", column, text);
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

bool CsvFloat(std::string_view text, const char* column, float& out, std::string& reason) {
    // Read in the C form whatever the process's locale: a file recorded on
    // one machine means the same on another. Hexadecimal, infinity and
    // not-a-number forms would reach the database as texts it does not take.
    double v = 0;
    // The range is checked before the cast below, since converting a double beyond the float range
    // is undefined; 1e39 is refused here.
    if (!zur::ParseDecimal(Trim(text), v) ||
        std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        reason = BadValue("number", column, text);
        return false;
    }
    out = static_cast<float>(v);
    return true;
}

bool CsvTime(std::string_view text, const char* column, zur::CDateTime& out, std::string& reason) {
    if (!zur::ParseDateTime(std::string(Trim(text)), out)) {
        reason = BadValue("time", column, text) + " (expected YYYY-MM-DD HH:MM:SS)";
        return false;
    }
    return true;
}

// The parse functions below read fields by position in these lists, so a change of order must be
// made in both places.
const std::vector<std::string> kSampleColumns = {"sensor_id", "time", "value", "state", "ts"};
const std::vector<std::string> kPhotoColumns = {"cam_id", "time", "url"};

namespace {
// Guards the fixed indices that the row parsers use on `f`.
bool HasFields(const std::vector<std::string>& f, const std::vector<std::string>& columns,
               std::string& reason) {
    if (f.size() == columns.size())
        return true;
    reason =
        "expected " + std::to_string(columns.size()) + " fields, found " + std::to_string(f.size());
    return false;
}
} // namespace

// The chain stops at the first bad field, and `reason` names that one. Fields before it are
// already stored, so `row` is partly filled after a failure: a bad value leaves the sensor number
// and time set.
bool ParseSampleRow(const std::vector<std::string>& f, CSampleRow& row, std::string& reason) {
    return HasFields(f, kSampleColumns, reason) &&
           CsvInt32(f[0], "sensor_id", row.sensorId, reason) &&
           CsvTime(f[1], "time", row.time, reason) && CsvFloat(f[2], "value", row.value, reason) &&
           CsvInt32(f[3], "state", row.state, reason) && CsvInt32(f[4], "ts", row.ts, reason);
}

bool ParsePhotoRow(const std::vector<std::string>& f, CPhotoRow& row, std::string& reason) {
    if (!HasFields(f, kPhotoColumns, reason) || !CsvInt32(f[0], "cam_id", row.camId, reason) ||
        !CsvTime(f[1], "time", row.time, reason))
        return false;
    // Taken as it stands: blanks are kept and an empty text is accepted.
    row.url = f[2];
    return true;
}

} // namespace zurhost
