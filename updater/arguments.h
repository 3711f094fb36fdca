// The updater's command line: one argument of three comma-joined fields,
// "package address,page address,window handle".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upd {

// Splits a whole command line (program path first) into the arguments after
// the program path. Blanks are the characters below "!" (space, tab, control
// characters). The path runs to its closing double quote when the line starts
// with one, else to the first blank. Blanks separate arguments; a quoted
// argument runs to the next double quote and may hold blanks, both quotes
// dropped; an unquoted one ends at a blank or a double quote. There is no escape character.
// Multi-byte characters stay whole.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Splits the argument at every ",". Empty pieces between commas are fields;
// the piece after the last comma is one only when it is not empty.
std::vector<std::string> SplitArgumentFields(const std::string& argument);

// The decimal window handle in `text`: leading blanks (also the full-width
// blank) skipped, an optional sign, digits up to the first other character;
// full-width digits and signs count as their ASCII forms. No digits give 0.
// Values beyond the 64-bit range saturate.
int64_t WindowHandleFromText(const std::string& text);

// The command-line steps of the main window's creation: checks and splits the
// argument, learns the caller's process, silences the navigation sound,
// navigates the page and starts the update thread; ends the program when the
// argument is refused, with nothing changed.
void ParseUpdateArgument();

}  // namespace upd
