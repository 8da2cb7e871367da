// Runs mail checks on a data folder until one makes no note; the Dovecot
// tests start it and kill it at random moments.
//   pelvarix_mail_check_child DATA_DIR CA_PEM
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/mail/import.h"
#include "app/state/app_state.h"

int main(int argc, char** argv) {
  using namespace pelvarix;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR CA_PEM\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ca;
  ca << in.rdbuf();
  auto store = Store::open(argv[1]);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  state::AppState state(std::move(store).value());
  const auto connector = mail::MailConnector::trusting_only_for_tests(ca.str(), 5000, 10000);
  int failures = 0;
  for (;;) {
    const mail::CheckOutcome outcome = mail::import_mail(state, connector);
    if (outcome.error) {
      std::fprintf(stderr, "%s\n", outcome.error->c_str());
      if (++failures == 3) return 1;
    } else if (outcome.made == 0) {
      return 0;
    }
  }
}
