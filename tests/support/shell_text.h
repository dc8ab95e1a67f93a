// Text for the shell commands the server suites run (the throwaway servers'
// and the clusters' scripts, psql) and for what those print back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kestotest {

// `text` as one word for sh, whatever it holds.
inline std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A command's output less the line ends and blanks after its last word.
inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The lines of a `psql -At` answer that hold anything.
inline std::vector<std::string> PsqlLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// A `psql -At` answer of "SENID|FIGURE" lines as SENID -> FIGURE.
inline std::map<std::int32_t, double> PsqlFigures(const std::string& text) {
    std::map<std::int32_t, double> figures;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (const auto bar = line.find('|'); bar != std::string::npos)
            figures[std::atoi(line.substr(0, bar).c_str())] = std::atof(line.c_str() + bar + 1);
    return figures;
}

} // namespace kestotest
