// What the console uploads: one article's photograph (save and remove, with
// a manager's PIN in "X-Manager-PIN"), and a price list kept as a workbook,
// previewed or loaded, whose photo links a background job then fetches (one
// job at a time, polled by the console). Also the "/photos/" route that
// serves the stored photographs to lanes and the console.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apps/shop/internal/hubserver/server.h"
#include "core/sheetimport/apply.h"

namespace rilo::hubserver {

// A background photo job of a spreadsheet load, as the console polls it.
struct SheetJob {
  std::string ID;
  std::string State;  // "running", "done" or "failed"
  sheetimport::Report Report;
  std::string Error;
};

class Uploads final : public Feature {
 public:
  explicit Uploads(Context& ctx);
  ~Uploads() override;  // stops the photo jobs and waits for them
  std::vector<Route> routes() override;

  static constexpr size_t kSheetBodyLimit = 32u << 20;
  // A photo job gives up handing out links after this long.
  static constexpr auto kJobTime = std::chrono::hours(2);

 private:
  void savePhoto(Request& req, Response& res);
  void deletePhoto(Request& req, Response& res);
  void serve_photo(Request& req, Response& res);
  void importSheet(Request& req, Response& res);
  void sheetJobStatus(Request& req, Response& res);
  void finishSheetPhotos(std::stop_token stop, const std::string& id, sheetimport::Result sheet,
                         sheetimport::Outcome outcome);
  void log_failures(const std::string& job, const std::vector<sheetimport::PhotoOutcome>& failed);

  Context& ctx_;
  std::shared_mutex jobs_mu_;  // guards jobs_
  std::map<std::string, SheetJob, std::less<>> jobs_;
  std::mutex run_mu_;  // one photo job fetches at a time
  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
};

template <json::FieldsOf<SheetJob> S, class V>
void fields(S& j, V& v) {
  v("id", j.ID);
  v("state", j.State);
  v("report", j.Report);
  v.omit("error", j.Error);
}

}  // namespace rilo::hubserver
