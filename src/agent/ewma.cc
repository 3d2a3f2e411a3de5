/*
 * Folds samples one at a time into a single double, weighting the new one by the decay and the old
 * value by the remainder; the warm-up variant sums its first ten samples, and the factories choose
 * between the two by age.
 */
#include "agent/ewma.h"

namespace rdz::agent {

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
  } else {
    value_ = kDecay * sample + (1 - kDecay) * value_;
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    value_ += sample;  // a running sum until the warm-up ends
    ++count_;
  } else if (count_ == kWarmupSamples) {
    value_ = value_ / kWarmupSamples;
    value_ = value_ * (1 - decay_) + sample * decay_;
    ++count_;
  } else {
    value_ = value_ * (1 - decay_) + sample * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Stepping past the warm-up keeps the next Add from dividing the set value by ten.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0.0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace rdz::agent
