/*
 * StopToken holds an atomic stop flag and, under its mutex, the bindings being read: RequestStop
 * sets the flag and aborts each listed binding, while each Watch lists its binding when built and
 * drops it when destroyed.
 */
#include "commands/stop.h"

#include <algorithm>

namespace tessaly::commands {

void StopToken::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  for (vmdk::TLibVMDK* lib : reading_) lib->SignalAbort();
}

StopToken::Watch::Watch(StopToken* token, vmdk::TLibVMDK& lib) : token_(token), lib_(lib) {
  if (token_ == nullptr) return;
  std::lock_guard<std::mutex> lock(token_->mutex_);
  token_->reading_.push_back(&lib_);
  if (token_->stopped_) lib_.SignalAbort();
}

StopToken::Watch::~Watch() {
  if (token_ == nullptr) return;
  std::lock_guard<std::mutex> lock(token_->mutex_);
  auto& reading = token_->reading_;
  reading.erase(std::find(reading.begin(), reading.end(), &lib_));
}

}  // namespace tessaly::commands
