// One way to stop a running job from another thread: a stop token. The job
// checks it between pieces of work, and every binding the job reads through
// is told to abort, so that a read under way is cut short too.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "vmdk/libvmdk.h"

namespace tessaly::commands {

class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Asks the job to stop and aborts every read it has under way. Safe from
  // any thread (not from a signal handler).
  void RequestStop();
  bool StopRequested() const { return stopped_.load(); }

  // While it lives, a stop also aborts reads of one binding; a binding
  // watched after the stop was asked is aborted at once.
  class Watch {
   public:
    Watch(StopToken* token, vmdk::TLibVMDK& lib);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    StopToken* token_;
    vmdk::TLibVMDK& lib_;
  };

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // guards reading_, and keeps a binding alive while it is aborted
  std::vector<vmdk::TLibVMDK*> reading_;
};

}  // namespace tessaly::commands
