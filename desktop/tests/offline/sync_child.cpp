// A program that opens the store under a given base folder, hands the
// worker a token and wakes it, then waits to be killed. Its events go to a
// file, one line each, so the test sees how far the pass got.
//
//   offline_sync_child <base> <cloud host> <events file> [<token> [repeat]]
//
// With "repeat" it wakes the worker again every 50 ms (passes back to back).
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "apphandle/managed_state.hpp"
#include "cloud/channel.hpp"
#include "env/app_mode.hpp"
#include "offline/commands.hpp"

namespace {

class FileApp : public pellam::AppHandle {
 public:
  explicit FileApp(std::string path) : path_(std::move(path)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    std::ofstream(path_, std::ios::app) << event << " " << payload.dump() << std::endl;
  }
  void request_exit(int) override {}

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 64;
  pellam::env::set_app_mode("s3");
  pellam::cloud::set_connect_host(argv[2]);
  auto app = std::make_shared<FileApp>(argv[3]);
  if (!pellam::offline::start_offline_store_with(app, std::filesystem::path(argv[1]),
                                                 pellam::offline::default_sync_services()))
    return 2;
  app->state<pellam::SyncTokenCache>()->set(argc > 4 ? argv[4] : "child-token");
  const bool repeat = argc > 5 && std::string_view(argv[5]) == "repeat";
  for (;;) {
    app->state<pellam::SyncWakeSignal>()->signal();
    std::this_thread::sleep_for(repeat ? std::chrono::milliseconds(50) : std::chrono::hours(1));
  }
}
