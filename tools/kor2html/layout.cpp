/*
 * Writes the fixed HTML around every page, plus style.css and search.js, into strings for the
 * caller to store. appendPageStart and appendPageEnd bracket each page, with the navigation and
 * the file table placed between them. Title, heading and place are inserted unescaped, so callers
 * pass HTML. searchScript embeds the shown character of every byte, so the browser can turn typed
 * text back into the hex keys that searchKey writes for the shard table.
 */
#include "tools/kor2html/layout.h"

#include "tools/kor2html/html.h"

void appendPageStart(std::string& out, std::string_view siteTitle, std::string_view heading, uint32_t page) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // An empty heading marks the index page: its title is the site title alone, it has no header
    // link back to index.html, and its h1 is the site title. Otherwise page 3 of "Volume X" is
    // titled "Volume X, page 3 - " followed by the site title.
    if (!heading.empty()) {
        out += heading;
        if (page > 1) {
            out += ", page ";
            out += std::to_string(page);
        }
        out += " - ";
    }
    out += siteTitle;
    out += "</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n<body>\n";
    if (!heading.empty()) {
        out += "<header><a href=\"index.html\">";
        out += siteTitle;
        out += "</a></header>\n";
    }
    out += "<main>\n<h1>";
    out += heading.empty() ? siteTitle : heading;
    out += "</h1>\n";
}

void appendPageEnd(std::string& out, bool withSearch) {
    out += "</main>\n";
    if (withSearch) {
        // table.js must come first: search.js reads window.korvoShards when it runs and stops if
        // it is missing.
        out += "<script src=\"search/table.js\"></script>\n<script src=\"search.js\"></script>\n";
    }
    out += "</body>\n</html>\n";
}

void appendPageLinks(std::string& out, std::string_view label, std::string_view base, uint32_t page,
                     bool last, std::string_view place, std::string_view previousPage) {
    out += "<nav aria-label=\"";
    out += label;
    out += "\"><p>";
    // A first page has no previous link and a last page no next link. For base "v-X", page 2, not
    // last, the links go to v-X-1.html and v-X-3.html. A non-empty previousPage replaces the
    // computed previous target.
    if (page > 1) {
        out += "<a href=\"";
        out += previousPage.empty() ? pageFileName(base, page - 1) : std::string(previousPage);
        out += "\" rel=\"prev\">Previous page</a> | ";
    }
    out += place;
    if (!last) {
        out += " | <a href=\"";
        out += pageFileName(base, page + 1);
        out += "\" rel=\"next\">Next page</a>";
    }
    out += "</p></nav>\n";
}

void appendFileTableStart(std::string& out) {
    // A row's cells must follow this order: name, size, date, categories, volumes, description.
    out += "<table class=\"files\">\n<thead><tr><th scope=\"col\">Name</th><th scope=\"col\">Size</th>"
           "<th scope=\"col\">Date</th><th scope=\"col\">Categories</th><th scope=\"col\">Volumes</th>"
           "<th scope=\"col\">Description</th></tr></thead>\n<tbody>\n";
}

void appendFileTableEnd(std::string& out) {
    out += "</tbody>\n</table>\n";
}

std::string styleSheet() {
    // tr:target highlights the row whose id matches the link's fragment, which is how a search hit
    // or a newest-file link points at one row.
    return R"(body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 80rem; padding: 0 1rem;
       color: #1a1a1a; background: #fff; line-height: 1.4; }
header { padding: 0.5rem 0; border-bottom: 1px solid #ccc; }
a { color: #0645ad; }
a:visited { color: #4b2a85; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 0.25rem 0.5rem; border-bottom: 1px solid #ddd; }
thead th { background: #eee; }
td.n, th.n { text-align: right; white-space: nowrap; }
table.files td:nth-child(2), table.files td:nth-child(3) { white-space: nowrap; }
table.files tbody th { font-family: ui-monospace, monospace; font-weight: normal; white-space: nowrap; }
table.files td a { white-space: nowrap; }
pre { margin: 0; font-family: ui-monospace, "DejaVu Sans Mono", monospace; white-space: pre-wrap;
      overflow-wrap: anywhere; line-height: 1.1; }
tr:target { background: #fff3b0; outline: 2px solid #c90; }
#search input { font-size: 1rem; padding: 0.25rem; }
#results li { font-family: ui-monospace, monospace; }
nav p { margin: 0.75rem 0; }
)";
}

std::string searchScript() {
    // The characters of the 256 bytes as the pages show them, for turning what the reader types
    // back into the bytes the names are ordered by.
    std::string all;
    // All 256 bytes in order, so character b of the literal is the one the pages show for byte b.
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    std::string glyphs;
    appendScriptString(all, glyphs);
    // find() binary-searches korvoShards for the last shard whose first key is at most the key of
    // the query up to its first dot. With keys "41", "4d", "53" and query key "4e", it starts at
    // the second shard. It then loads at most eight shards in turn, stopping at a later shard
    // whose key is past the query's and does not start with it. It keeps up to 100 names whose
    // folded form starts with the folded query.
    return R"(// kor2html: finds files by the start of their names. The names are kept in shards of the
// index's order (search/s1.js ...), each one a script that hands its entries to korvoShard, so that
// it loads from a web server and from file:// alike; korvoShards (search/table.js) holds the key of
// the first name of each shard.
(function () {
  "use strict";
  var glyphs = ")" +
           glyphs + R"(";
  var form = document.getElementById("search");
  var input = document.getElementById("q");
  var out = document.getElementById("results");
  if (!form || !input || !out || !window.korvoShards) { return; }
  var bytes = {};
  for (var b = 0; b < 256; b++) { bytes[glyphs.charAt(b)] = b; }
  var loaded = {};
  var waiting = {};
  window.korvoShard = function (number, entries) {
    loaded[number] = entries;
    var done = waiting[number];
    delete waiting[number];
    if (done) { done(); }
  };
  function fold(text) {
    return text.replace(/[a-z]+/g, function (m) { return m.toUpperCase(); });
  }
  // The key of a text as the shard table holds it, or null when a character is not one the
  // names can hold.
  function key(text) {
    var k = "";
    for (var i = 0; i < text.length; i++) {
      var b = bytes[text.charAt(i)];
      if (b === undefined) { return null; }
      if (b >= 0x61 && b <= 0x7a) { b -= 0x20; }
      k += (b < 16 ? "0" : "") + b.toString(16);
    }
    return k;
  }
  function load(number, done) {
    if (loaded[number]) { done(); return; }
    waiting[number] = done;
    var script = document.createElement("script");
    script.src = "search/s" + number + ".js";
    script.onerror = function () { loaded[number] = []; window.korvoShard(number, []); };
    document.head.appendChild(script);
  }
  function show(query, found, more) {
    out.textContent = "";
    var p = document.createElement("p");
    var start = " \u201c" + query + "\u201d";
    p.textContent = found.length === 0 ? "No file name starts with" + start + "." :
      found.length === 1 ? "1 file whose name starts with" + start + ":" :
      (more ? "The first " + found.length : found.length) + " files whose names start with" + start +
      (more ? " (type more of the name to see the others):" : ":");
    out.appendChild(p);
    if (found.length === 0) { return; }
    var list = document.createElement("ul");
    for (var i = 0; i < found.length; i++) {
      var item = document.createElement("li");
      var link = document.createElement("a");
      link.href = found[i][1];
      link.textContent = found[i][0];
      item.appendChild(link);
      list.appendChild(item);
    }
    out.appendChild(list);
  }
  var limit = 100;
  var maximumShards = 8;
  function find(query) {
    // A name is stored without its extension when the extension is a known one, and ordered by
    // what is stored: the names that start with the query are among those whose stored names
    // start with the query up to its first dot.
    var stored = key(query.split(".")[0]);
    if (stored === null) { show(query, [], false); return; }
    var table = window.korvoShards;
    var low = 0;
    var high = table.length - 1;
    var first = 0;
    while (low <= high) {
      var middle = (low + high) >> 1;
      if (table[middle] <= stored) { first = middle; low = middle + 1; } else { high = middle - 1; }
    }
    var wanted = fold(query);
    var found = [];
    var more = false;
    (function step(shard) {
      if (shard >= table.length || shard >= first + maximumShards ||
          (shard > first && table[shard] > stored && table[shard].lastIndexOf(stored, 0) !== 0)) {
        show(query, found, more || shard === first + maximumShards);
        return;
      }
      load(shard + 1, function () {
        var entries = loaded[shard + 1];
        for (var i = 0; i < entries.length; i++) {
          if (fold(entries[i][0]).lastIndexOf(wanted, 0) === 0) {
            if (found.length === limit) { more = true; break; }
            found.push(entries[i]);
          }
        }
        if (more) { show(query, found, true); } else { step(shard + 1); }
      });
    })(first);
  }
  form.hidden = false;
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var query = input.value.replace(/^\s+|\s+$/g, "");
    if (query !== "") { find(query); }
  });
})();
)";
}
