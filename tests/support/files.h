// Whole files and directory listings for the tests' set-up and checks.
#pragma once

#include <map>
#include <string>
#include <vector>

// The bytes of a file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Creates or truncates a file and writes the bytes.
void writeFile(const std::string& path, const std::string& bytes);

// The names in a directory, sorted.
std::vector<std::string> directoryNames(const std::string& directory);

// Every regular file below a directory with its bytes, by its path relative to the directory.
std::map<std::string, std::string> filesBelow(const std::string& directory);

// Lets every user read and write the directory, everything below it, and enter its directories: a
// program run as "nobody" may then change it as its owner could, until a test takes the write
// permission away from one part of it.
void openToEverybody(const std::string& directory);
