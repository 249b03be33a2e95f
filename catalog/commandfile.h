// korvo.cmd: the category commands, one per line, that rearrange the category table.
//
//   DELETE name                 the slots after name move down one; slot 14 becomes free
//   SWAP name1 WITH name2       the two slots exchange their contents
//   REPLACE old WITH new        the slot of old gets the new name
//   INSERT new BEFORE name      the slots from name on move up one (slot 14 is lost); new takes name's slot
//   MOVE name1 BEFORE name2     name1 moves to just before name2; the slots between close up
//
// Keywords and connectors are whole words matched without regard to case; words are separated by any
// run of white space and words after the fourth are ignored. Category names are at most 8 characters;
// a new name is stored as written.
#pragma once

#include "catalog/categories.h"
#include "catalog/config.h"

#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

// The command list holds at most this many commands.
inline constexpr size_t maxCategoryCommands = 10;

// Checks one line of korvo.cmd (its line break removed) against the table as it stands. A line that
// passes every check prints "<line> OK", is appended to commands and is applied to the table at once,
// so that later lines see its effect; the result is true. Otherwise the first failing check prints its
// message with the line and the result is false; the table and the list stay as they were. A line that
// would be an eleventh command is refused with "Error on <line>".
bool acceptCommandLine(CatalogConfig& config, std::vector<CategoryCommand>& commands, std::string_view line,
                       FILE* out);

// Reads "korvo.cmd" from the current directory in text mode, line by line, and checks each line with
// acceptCommandLine, printing its message to out. Every bad line is reported; empty lines are skipped.
// A line longer than 79 characters is read in pieces of 79, each checked as a line of its own.
// Returns the number of accepted commands, or 0 when the file cannot be opened, holds no command,
// holds any rejected line or cannot be read to its end; the table may then already hold the accepted
// lines' effects. The accepted commands are appended to commands, which normally starts empty.
int readCommandFile(CatalogConfig& config, std::vector<CategoryCommand>& commands, FILE* out);
