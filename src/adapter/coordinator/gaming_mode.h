// The gaming priority switch and whether a game runs now.
#pragma once

namespace velkor::adapter {

class GamingMode {
 public:
  virtual ~GamingMode() = default;
  virtual bool GamingPriority() = 0;
  virtual void SetGamingPriority(bool on) = 0;
  virtual bool Gaming() = 0;
};

}  // namespace velkor::adapter
