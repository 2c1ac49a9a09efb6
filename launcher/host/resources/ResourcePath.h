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

// The URL data cache's key of a web address: scheme, host and path, letters
// lower-cased, without query and fragment ("HTTPS://Cdn.Example/A.png?v=1"
// gives "https://cdn.example/a.png"). A protocol-relative address, as the
// content service gives its assets, is taken as http, as the page requests
// them ("//cdn.example/a.png" gives "http://cdn.example/a.png"). Empty for
// anything else: a file or any other address is never kept in the cache nor
// answered from it.
std::string CacheKeyOfUrl(const std::string& url);
// The name an entry stored before the keys kept their scheme has in the
// cache: the key without its scheme ("cdn.example/a.png").
std::string LegacyCacheKey(const std::string& key);

// By the text after the last "." ("html" when there is none); "text/plain"
// for an extension that is not in the table.
std::string GetMimeType(const std::string& path);
