// Receipt copies by e-mail: a lane asks the server to mail a customer the
// receipt it printed, rendered in the customer's language and sent through
// the shop's mailbox; a manager sets the mailbox up in the console and may
// send a test letter while saving.
#pragma once

#include "apps/shop/internal/hubserver/server.h"

namespace rilo::hubserver {

class Mail final : public Feature {
 public:
  explicit Mail(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes() override;

 private:
  void emailReceipt(Request& req, Response& res);
  void saveMail(Request& req, Response& res);

  Context& ctx_;
};

}  // namespace rilo::hubserver
