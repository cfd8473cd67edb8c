// What the local-tools tests start from: private settings whose scanner and
// CAD programs are the recording python3 stand-in, the built-in exocad
// configuration, a recording app and project p1 ("Anna Berg", case
// "Crown 12", made 2024-05-06).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apphandle/recording_app.hpp"
#include "exocad_config/config.hpp"
#include "project_fs/project_fs.hpp"
#include "integration/design/design.hpp"
#include "integration/scan/scan.hpp"
#include "log/capture.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace pellam::integration::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RecordingApp;

inline const stdfs::path kFakeTool = stdfs::path(PELLAM_SOURCE_DIR) / "desktop/tests/integration/fake_tool.py";

class ConfigEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(pellam::exocad_config::install_builtin_exocad_config()); }
};
inline const auto* const kConfigEnv = ::testing::AddGlobalTestEnvironment(new ConfigEnv);

// The forwarding thread writes its record after the flow has returned.
inline bool eventually_logged(const log::Capture& cap, std::string_view text) {
  for (int i = 0; i < 250 && !cap.contains(text); ++i) std::this_thread::sleep_for(20ms);
  return cap.contains(text);
}

// One record with exactly this level, target and message.
inline bool has_record(const log::Capture& cap, log::Level level, std::string_view target, std::string_view message) {
  for (const auto& l : cap.lines())
    if (l.level == level && l.target == target && l.message == message) return true;
  return false;
}

// One flow of a table run against the stand-in: its name, the stand-in's
// FAKE_MODE and the call.
struct FlowRun {
  const char* name;
  const char* mode;
  std::function<std::expected<void, std::string>()> run;
};

struct ToolsTest : ::testing::Test {
  test_support::TempDir tmp{"pellam-tools"};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  settings::Settings s;
  stdfs::path record;

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1);
    ::setenv("HOME", tmp.path.c_str(), 1);
    stdfs::create_directories(tmp.path / "bin");
    stdfs::copy_file(kFakeTool, tmp.path / "bin/tool");
    record = tmp.path / "record.json";
    ::setenv("FAKE_RECORD", record.c_str(), 1);
    ::setenv("FAKE_MODE", "rename", 1);
    ::unsetenv("FAKE_RESULT");
    s = settings::default_settings();
    s.projectsPath = (tmp.path / "projects").string();
    s.scannerAppPath = (tmp.path / "bin/tool").string();
    s.ioscannerAppPath = s.scannerAppPath;
    s.dentalCadAppPath = s.scannerAppPath;
    s.partialCadAppPath = s.scannerAppPath;
    save();
    scan::detail::set_wait_step(100ms);
    design::detail::set_pause(10ms);
  }
  void TearDown() override { scan::detail::set_wait_step(2s); }
  void save() { ASSERT_TRUE(settings::save_settings(s)); }

  model::AuthProjectMsg msg(std::string device = "") const {
    model::AuthProjectMsg m;
    m.project.id = "p1";
    m.project.patient_first_name = "Anna";
    m.project.patient_last_name = "Berg";
    m.project.case_name = "Crown 12";
    m.project.creator_id = "lab";
    m.project.created_at = "1715000000123";
    m.project.project_type = model::Framework{};
    m.token = "tok";
    if (!device.empty()) m.deviceType = device;
    m.isOnline = false;
    return m;
  }
  // The message of a design in the dental CAD.
  model::AuthProjectMsg design_msg() const {
    auto m = msg();
    m.appType = "dental_cad_app";
    return m;
  }
  stdfs::path folder() const { return project_fs::project_folder_path(s, msg().project, std::nullopt); }
  std::string dental_project() const { return (folder() / (folder().filename().native() + ".dentalProject")).native(); }
  nlohmann::json recorded() const { return nlohmann::json::parse(test_support::read_file(record)); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name);
    return out;
  }
  bool synced() const {
    for (const auto& e : app->events())
      if (e.name == "project_synced") return true;
    return false;
  }
};

}  // namespace pellam::integration::testing
