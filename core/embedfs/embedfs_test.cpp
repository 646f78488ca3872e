/*
 * Builds small trees from literal files and checks lookups and listings, first on one Tree and
 * then through an Overlay of two.
 */
#include "core/embedfs/embedfs.h"

#include <gtest/gtest.h>

namespace rilo::embedfs {
namespace {

const File kConsole[] = {{"index.html", "<p>console</p>"}, {"vue-assets/app.js", "js"}};
// index.html is in both lists with different contents, so the overlay test can tell which tree
// answered.
const File kShared[] = {{"app.css", "css"}, {"fonts/a.woff2", "font"}, {"index.html", "shared"}};

TEST(EmbedFs, TreeFindsFilesAndDirectories) {
  Tree t(kShared);
  EXPECT_EQ(t.lookup("app.css").kind, Entry::Regular);
  EXPECT_EQ(t.lookup("app.css").data, "css");
  // No entry names "fonts" by itself; the directory follows from the path of the file inside it.
  EXPECT_EQ(t.lookup("fonts").kind, Entry::Directory);
  EXPECT_EQ(t.lookup("").kind, Entry::Directory);
  EXPECT_EQ(t.lookup("nope").kind, Entry::Missing);
  // Sorted, with the slash marking a directory.
  EXPECT_EQ(t.list(""), (std::vector<std::string>{"app.css", "fonts/", "index.html"}));
  EXPECT_EQ(t.list("fonts"), (std::vector<std::string>{"a.woff2"}));
}

TEST(EmbedFs, OverlayPrefersFirstTree) {
  Tree console(kConsole), shared(kShared);
  Overlay o(console, shared);
  EXPECT_EQ(o.lookup("index.html").data, "<p>console</p>");
  // Only the second tree has this file, so the lookup must fall through to it.
  EXPECT_EQ(o.lookup("app.css").data, "css");
  EXPECT_EQ(o.lookup("fonts/a.woff2").data, "font");
  EXPECT_EQ(o.lookup("vue-assets").kind, Entry::Directory);
  EXPECT_EQ(o.lookup("missing.js").kind, Entry::Missing);
}

}  // namespace
}  // namespace rilo::embedfs
