#pragma once
// How an address the page asks for becomes the resource provider's key, and
// the MIME type a served resource gets from that key.

#include <string>

// The one normalisation of page addresses, for resource requests and for the
// page's cache-address calls alike: the first "file:///" removed wherever it
// stands; when "://" occurs, only what follows its first occurrence kept;
// cut at the first "?" or "#"; a leading "//" removed; letters lower-cased.
// "file:///index.html" gives "index.html", "https://Cdn.Example/A.png?v=1"
// gives "cdn.example/a.png".
std::string NormaliseResourceUrl(const std::string& url);

// By the text after the last "." ("html" when there is none); "text/plain"
// for an extension that is not in the table.
std::string GetMimeType(const std::string& path);
