// --help and --version, the same for every program: the help is the usage line, a one-line
// description and one line per option; the version is the program's name and the project's version.
// A program recognises the two only as a whole argument, and only where it would otherwise take an
// argument as a file name or an option, so that neither is ever taken as a file name.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

// One line of the help: how an option or an operand is written, and what it does.
struct UsageOption {
    const char* form;        // e.g. "-c, -C" or "FILENAME"
    const char* description; // one line, no full stop
};

// What the help shows of a program. The lines for --help and --version are added after the options.
struct ProgramUsage {
    const char* name;                     // the installed name, e.g. "kor2pcb"
    const char* synopsis;                 // the command line, e.g. "kor2pcb FILENAME [-c]"
    const char* description;              // what the program does, in one line
    std::span<const UsageOption> options; // operands and options, in the order of the synopsis
    // Where the help sends its reader for more: the manual page ("man NAME") when this is null, or
    // this text for a program that is built but not installed.
    const char* moreHelp = nullptr;
};

enum class UsageRequest { none, help, version };

// help for exactly "--help", version for exactly "--version", none for anything else.
UsageRequest usageRequest(std::string_view argument);

// Whether an argument is an option: it begins with '-'. No program takes such an argument as a file
// name; a file of such a name is given as ./NAME (or, where the program says so, after "--").
bool isOption(std::string_view argument);

// Reports a wrong command line on standard error as "NAME: MESSAGE", so that it is seen even when
// standard output goes elsewhere (a program whose usage lines go to standard output prints them too).
void reportWrongCommandLine(const ProgramUsage& usage, std::string_view message);

// Prints the help or the version (request is not none) on standard output. Returns the exit code: 0,
// or 1 when standard output could not be written (a message then goes to standard error).
int answerUsageRequest(UsageRequest request, const ProgramUsage& usage);

// Prints "Usage: SYNOPSIS" and the option lines as the help shows them, for a program that follows a
// message about a wrong command line with its usage.
void printUsage(std::FILE* stream, const ProgramUsage& usage);
