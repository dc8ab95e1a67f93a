// Any recorded file: the reader never crashes, numbers every line it returns
// in order, and a field that it splits out joins back to a line that splits
// into the same fields.
#include "zurhost/csv.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::string Join(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += ',';
        line += '"';
        for (char c : fields[i])
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += '"';
    }
    return line;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    zurhost::CCsvTable table(in, "fuzz.csv");
    std::vector<std::string> fields;
    std::string message;
    if (!table.Open({"sensor_id", "time", "value", "state", "ts"}, message))
        return 0;
    std::size_t lastLine = table.LineNumber();
    for (;;) {
        const auto r = table.Next(fields, message);
        if (r == zurhost::CCsvTable::Result::End)
            break;
        if (table.LineNumber() <= lastLine)
            std::abort();
        lastLine = table.LineNumber();
        if (r == zurhost::CCsvTable::Result::Record) {
            std::vector<std::string> again;
            std::string error;
            if (fields.size() != 5 || !zurhost::SplitCsvLine(Join(fields), again, error) ||
                again != fields)
                std::abort();
        } else if (message.rfind("fuzz.csv:", 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
