// Static file serving over an embedded file tree, in the manner of a plain
// file server: a directory answers with its "index.html" or a listing, a
// request for ".../index.html" is redirected to the directory, a missing file
// is a plain-text 404.
#pragma once

#include <string_view>

#include "core/embedfs/embedfs.h"
#include "core/httpd/httpd.h"

namespace rilo::httpd {

void serve_files(const embedfs::FileSystem& files, const Request& req, Response& res);

// Content type by file name extension; empty when unknown.
std::string_view content_type_for(std::string_view name);

// The plain-text 404 reply.
void not_found(Response& res);

}  // namespace rilo::httpd
