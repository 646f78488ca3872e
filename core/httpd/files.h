// Static file serving over an embedded file tree, in the manner of a plain
// file server: a directory answers with its "index.html" or a listing, a
// request for ".../index.html" is redirected to the directory, a missing file
// is a plain-text 404.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedfs/embedfs.h"
#include "core/httpd/httpd.h"

namespace rilo::httpd {

void serve_files(const embedfs::FileSystem& files, const Request& req, Response& res);

// Answers with an open file as the body, streamed: the whole file (200), or
// the single byte range a "Range: bytes=..." header asks for (206 with
// Content-Range), so an interrupted download can resume; a range that
// starts past the end is 416. Several ranges at once get the whole file.
void send_open_file(const Request& req, Response& res, std::shared_ptr<std::FILE> file,
                    std::string_view content_type);

// t as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form of
// Last-Modified.
std::string http_date(std::time_t t);

// The time an HTTP date names: an IMF-fixdate or one of the obsolete RFC 850
// and asctime forms that HTTP still asks recipients to read; nullopt for any
// other text.
std::optional<std::time_t> read_http_date(std::string_view text);

// Whether the client's copy of a file with this ETag and modification time is
// current, so a 304 may answer: If-None-Match holds "*" or the tag (weak tags
// count by their opaque part); without that header, If-Modified-Since is not
// older than modified.
bool still_fresh(const Request& req, std::string_view etag, std::time_t modified);

// Content type by file name extension; empty when unknown.
std::string_view content_type_for(std::string_view name);

// The plain-text 404 reply.
void not_found(Response& res);

}  // namespace rilo::httpd
