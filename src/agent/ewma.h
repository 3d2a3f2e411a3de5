// Exponentially weighted moving averages, used by the robust task runner to
// estimate how fast a task is failing.
//
// Not safe for concurrent use: each average belongs to one owner.
#pragma once

#include <cstdint>
#include <memory>

namespace rdz::agent {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Decay 2/(30+1), no warm-up: the first sample becomes the value.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / (30.0 + 1.0);
  void Add(double sample) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Any decay, with a warm-up: Value() is 0 until the eleventh sample, which
// starts the average from the mean of the first ten.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double sample) override;
  // Sets the value and ends the warm-up.
  void Set(double value) override;
  double Value() const override;
  double Decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // samples seen, capped at kWarmupSamples + 1
};

// A SimpleEWMA without an age or with an age of exactly 30; otherwise a
// VariableEWMA with decay 2/(age+1).
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace rdz::agent
