// The project-download task over the real transfer of this process's mode,
// with its projects folder in private settings: one timeline holds the
// start and end of every download and every event the page receives, so a
// test sees what overlapped what.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/download_worker.hpp"
#include "command/project_sync_queue.hpp"
#include "command/testing.hpp"
#include "fixture.hpp"
#include "project_fs/project_fs.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"

namespace pellam::transfer::testing {

class TimelineApp : public command::testing::RecordingApp {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    note(std::string(event) + " " + payload.get<std::string>());
    RecordingApp::emit(event, payload);
  }
  void note(std::string what) {
    std::lock_guard lk(mu_);
    timeline_.push_back(std::move(what));
  }
  std::vector<std::string> timeline() const {
    std::lock_guard lk(mu_);
    return timeline_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> timeline_;
};

class WorkerRun {
 public:
  // Settings under `home` with the projects folder `projects`.
  WorkerRun(const std::filesystem::path& home, const std::filesystem::path& projects,
            std::chrono::milliseconds idle_limit) {
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    settings_ = settings::default_settings();
    settings_.projectsPath = projects.native();
    EXPECT_TRUE(settings::save_settings(settings_));
    auto [queue, rx] = command::make_project_sync_queue();
    app->manage(std::make_shared<command::ProjectSyncQueue>(std::move(queue)));
    auto services = app::default_download_services();
    services.idle_limit = idle_limit;
    services.progress_poll = std::chrono::milliseconds(50);
    // Far beyond what the tests wait: a step that the cancel does not end
    // shows as a test that runs out of time.
    services.cancel_grace = std::chrono::seconds(60);
    services.download_files = [app = app, real = services.download_files](
                                  const std::string& token, const std::filesystem::path& folder,
                                  const model::Project& p, const std::optional<std::string>& company,
                                  const std::optional<std::string>& role, const runtime::CancellationToken& cancel,
                                  transfer::DownloadProgress& progress) {
      app->note("start " + p.id);
      auto r = real(token, folder, p, company, role, cancel, progress);
      app->note("end " + p.id);
      return r;
    };
    worker_ = std::thread([rx = std::move(rx), app = app, services]() mutable {
      app::run_project_download_worker(std::move(rx), app, services);
    });
  }
  ~WorkerRun() {
    app->state<command::ProjectSyncQueue>()->sender = {};
    worker_.join();
  }

  void send(model::AuthProjectMsg msg) { ASSERT_TRUE(app->state<command::ProjectSyncQueue>()->sender.send(std::move(msg))); }
  // Waits (bounded) until the page has had n events.
  bool wait_for_events(std::size_t n) {
    for (int i = 0; i < 1200 && app->events().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return app->events().size() >= n;
  }
  std::filesystem::path folder_of(const model::Project& p) const {
    return project_fs::project_folder_path(settings_, p, std::nullopt);
  }

  std::shared_ptr<TimelineApp> app = std::make_shared<TimelineApp>();

 private:
  settings::Settings settings_;
  std::thread worker_;
};

inline model::AuthProjectMsg download_msg(const model::Project& base, std::string id) {
  model::AuthProjectMsg m;
  m.project = base;
  m.project.id = id;
  m.project.case_name = std::move(id);  // a folder of its own
  m.token = "tok";
  return m;
}

// A stalled download is given up, cancelled and over before its event, and
// the next one starts only then; nothing of it lands after the event, not
// even once the stalled stand-in answers (release). The next download may
// be given up too on a loaded machine (the limit is short): its order holds
// all the same.
inline void expect_given_up_download_ends_first(WorkerRun& run, const model::Project& stalled,
                                                const std::function<void()>& release) {
  ASSERT_TRUE(run.wait_for_events(2)) << ::testing::PrintToString(run.app->timeline());
  EXPECT_EQ(run.app->timeline(), (std::vector<std::string>{"start stalled", "end stalled", "project_synced stalled",
                                                           "start next", "end next", "project_synced next"}));
  release();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(run.folder_of(stalled)))
    left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace pellam::transfer::testing
