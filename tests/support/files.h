// Whole files and directory listings for the tests' set-up and checks.
#pragma once

#include <string>
#include <vector>

// The bytes of a file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Creates or truncates a file and writes the bytes.
void writeFile(const std::string& path, const std::string& bytes);

// The names in a directory, sorted.
std::vector<std::string> directoryNames(const std::string& directory);
