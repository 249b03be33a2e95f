// The small pieces of korvodump's output formats that do not depend on a database. Code page 437
// text and dates are tools/common/text.h.
#pragma once

#include "tools/common/text.h"

#include <string>
#include <string_view>
#include <vector>

// Appends one CSV field as RFC 4180 has it: in double quotes, its quotes doubled, when it holds a
// comma, a double quote, a carriage return or a line feed, or when it is empty (an empty field
// without quotes is an absent value).
void appendCsvText(std::string_view text, std::string& out);

// The names given, each one that has appeared before followed by "#2", "#3" and so on (the first
// free number), so that no two columns of a dump share a name.
std::vector<std::string> uniqueColumnNames(const std::vector<std::string>& names);
