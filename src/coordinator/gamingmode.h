// The gaming priority switch the settings keep and whether a game runs,
// which the application traffic view tells (adapter::GamingMode).
#pragma once

#include "adapter/coordinator/gaming_mode.h"
#include "coordinator/settings.h"
#include "coordinator/trackers/apptraffic.h"

namespace velkor::coordinator {

class GamingSwitch : public adapter::GamingMode {
 public:
  GamingSwitch(Settings& settings, trackers::AppTrafficView& apps) : settings_(settings), apps_(apps) {}

  bool GamingPriority() override { return settings_.GamingPriority(); }
  void SetGamingPriority(bool on) override { settings_.SetGamingPriority(on); }
  bool Gaming() override { return apps_.Gaming(); }

 private:
  Settings& settings_;
  trackers::AppTrafficView& apps_;
};

}  // namespace velkor::coordinator
