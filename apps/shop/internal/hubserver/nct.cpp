#include "apps/shop/internal/hubserver/nct.h"

#include "core/nct/nct.h"

namespace rilo::hubserver {
namespace {

struct LookupBody {
  std::string code;
};

template <json::FieldsOf<LookupBody> B, class V>
void fields(B& b, V& v) {
  v("code", b.code);
}

}  // namespace

std::vector<Route> Nct::routes() {
  // Waits on the register for up to 15 seconds.
  return {{"POST", "/api/admin/nct/lookup", Guard::Staff, bind(&Nct::lookupNCT), httpd::kDefaultBodyLimit,
           httpd::Work::Slow}};
}

void Nct::lookupNCT(Request& req, Response& res) {
  auto body = read_json<LookupBody>(req);
  if (!body) return bad_request(res, body.error());
  auto code = nct::ValidCode(body->code);
  if (!code) return write_error(res, 422, "invalid_barcode", nct::kBadCode);
  // The frame offers no signal for a console that went away; the lookup's
  // own 15 seconds bound it instead.
  auto found = nct::Client(ctx_.nct_url).Lookup({}, *code);
  if (!found) {
    ctx_.log.warn("the national catalogue lookup failed", {{"err", found.error()}});
    return write_error(res, 502, "nct_unavailable", found.error().message);
  }
  if (!found->photo_warning.empty())
    ctx_.log.warn("could not download an NCT product photo",
                  {{"product", found->nct_id}, {"err", found->photo_warning}});
  write_json(res, 200, json::to_value(*found));
}

}  // namespace rilo::hubserver
