// The two programs' banners as the tests expect them, the one copy among the C++ tests,
// kept apart from the programs' own: five lines of Shift-JIS bytes, written with CR LF line
// ends and an empty line after lines 2 and 3. Line 2 is the copyright notice, whose wording
// is the project's own.
#pragma once

#include <initializer_list>
#include <string>

namespace banners {

inline std::string shift_jis(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// The Japanese runs.
inline const std::string program_launcher = // "program-launching program"
    shift_jis({0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80, 0x8B, 0x4E,
               0x93, 0xAE, 0x83, 0x76, 0x83, 0x8D, 0x83, 0x4F, 0x83, 0x89, 0x83, 0x80});
inline const std::string command_line = // "command line"
    shift_jis({0x83, 0x52, 0x83, 0x7D, 0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93});
inline const std::string reference_mark = shift_jis({0x81, 0xA6});
inline const std::string appended_after = // "... are appended after, as given on the command line"
    shift_jis({0x82, 0xCC, 0x8C, 0xE3, 0x82, 0xC9, 0x81, 0x41, 0x83, 0x52, 0x83, 0x7D,
               0x83, 0x93, 0x83, 0x68, 0x83, 0x89, 0x83, 0x43, 0x83, 0x93, 0x82, 0xC5,
               0x8E, 0x77, 0x92, 0xE8, 0x82, 0xB3, 0x82, 0xEA, 0x82, 0xBD});
inline const std::string and_run = // "the parameters, and run"
    shift_jis({0x83, 0x70, 0x83, 0x89, 0x83, 0x81, 0x81, 0x5B, 0x83, 0x5E, 0x82, 0xF0, 0x95, 0x74,
               0x82, 0xAF, 0x82, 0xC4, 0x8E, 0xC0, 0x8D, 0x73, 0x82, 0xB5, 0x82, 0xDC, 0x82, 0xB7});

// The five lines of each banner, without their line ends.
inline const std::string runvia_lines[5] = {
    program_launcher + "(^^;  Version 1.00",
    "Copyright (C) 2026 The runvia developers. Free to use, copy and change.",
    " Usage : RUNVIA [" + command_line + "]",
    reference_mark + "\"C:\\COMMAND.COM C:\\ /C\" " + appended_after,
    "  " + and_run,
};
inline const std::string runsys_lines[5] = {
    program_launcher + "(^^; for Windows95  Version 1.00",
    "Copyright (C) 2026 The runsys developers. Free to use, copy and change.",
    " Usage : RUNSYS [" + command_line + "]",
    reference_mark + "\"COMMAND.COM /C\" " + appended_after,
    "  " + and_run,
};

// The banner's bytes as written to standard error.
inline std::string banner(const std::string (&lines)[5]) {
  return lines[0] + "\r\n" + lines[1] + "\r\n\r\n" + lines[2] + "\r\n\r\n" + lines[3] + "\r\n" +
         lines[4] + "\r\n";
}

inline const std::string runvia_banner = banner(runvia_lines);
inline const std::string runsys_banner = banner(runsys_lines);

} // namespace banners
