// The fixed parts of kor2html's pages: the head and foot of every page, the navigation between the
// pages of a group, the stylesheet and the search script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The start of a page up to and with its <main> and <h1>: title and heading are HTML already.
void appendPageStart(std::string& out, std::string_view siteTitle, std::string_view heading, uint32_t page);
// The end of a page from </main>; withSearch loads the search table and script.
void appendPageEnd(std::string& out, bool withSearch);

// The links between the pages of a group: to the previous page (when page > 1; to previousPage
// when it is given, else base-(page-1).html), this page's place, and the next page when there is one.
void appendPageLinks(std::string& out, std::string_view label, std::string_view base, uint32_t page,
                     bool last, std::string_view place, std::string_view previousPage = {});

// The head of the table of files, up to and with <tbody>, and its end.
void appendFileTableStart(std::string& out);
void appendFileTableEnd(std::string& out);

// The stylesheet, style.css.
std::string styleSheet();
// The search script, search.js (the names of the shards are shardFileName's).
std::string searchScript();
